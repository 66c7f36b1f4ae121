/*
 * Checks a terminal-like text widget in both directions: bytes passed to Output become visible
 * text by fixed rules, and typed keys go to a callback without appearing in the text.
 */
#include "core/TMyMemo.h"

#include <QTest>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(TMyMemo, TerminalRules)
{
    struct Case { QByteArray in; QString shown; };
    // A backspace does not erase by itself: in the abc case the c survives when a line break
    // follows, while a following character takes the place of the one before. CR and LF each start
    // a line, so a pair gives two breaks.
    const QList<Case> cases{
        {QByteArray("A\x01" "B"), QStringLiteral("A0x01B")},
        {QByteArray("A\x08" "B"), QStringLiteral("B")},
        {QByteArray("\x1b" "AB"), QStringLiteral("<ESC>AB")},
        {QByteArray("x\x07" "y"), QStringLiteral("xy")},
        {QByteArray("ab\x08\x08" "C"), QStringLiteral("C")},
        {QByteArray("abc\x08" "\r\n" "d"), QStringLiteral("abc\n\nd")},
        {QByteArray("one\r\ntwo"), QStringLiteral("one\n\ntwo")},
        {QByteArray("\xe4\xf6\xfc" "!"), QString::fromUtf8("äöü!")},
        {QByteArray("\x08" "z"), QStringLiteral("z")},
        {QByteArray("\xff"), QStringLiteral("0xFF")},
    };
    for (const Case& c : cases) {
        TMyMemo m;
        m.Output(c.in);
        EXPECT_EQ(m.toPlainText(), c.shown) << c.in.toHex().constData();
    }
}

TEST(TMyMemo, TypedCharactersGoToTheOwnerNotIntoTheText)
{
    TMyMemo m;
    QString typed;
    // The Return key reaches the callback as a carriage return.
    m.OnChar = [&](TMyMemo*, QChar& c) { typed += c; };
    m.show();
    QTest::keyClicks(&m, QStringLiteral("ab"));
    QTest::keyClick(&m, Qt::Key_Return);
    EXPECT_EQ(typed, QStringLiteral("ab\r"));
    EXPECT_EQ(m.lastChar(), QChar('\r'));
    EXPECT_TRUE(m.toPlainText().isEmpty());
}

} // namespace
