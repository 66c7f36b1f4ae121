#include "core/MessageBox.h"
#include "core/TStatusFenster.h"

#include "support/TestSupport.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

TEST(TStatusFenster, LineKindsAndAppend)
{
    TStatusFenster w;
    w.logString(QStringLiteral("t"), entryTimestamped);
    w.logString(QStringLiteral("i"), entryIndented);
    w.logString(QStringLiteral("o"), entryOnly);
    w.logStringWithIndent(QStringLiteral("e"));
    w.logStringOnly(QStringLiteral("x"));
    w.logAppendToLastLine(QStringLiteral("abc"));
    const QStringList l = w.lines();
    ASSERT_EQ(l.size(), 6); // the first line of a new log is empty
    EXPECT_TRUE(l[1].endsWith(QStringLiteral(" t")));
    EXPECT_GT(l[1].size(), 2);
    EXPECT_EQ(l[2], QString(15, ' ') + "i");
    EXPECT_EQ(l[3], QStringLiteral("o"));
    EXPECT_EQ(l[4], QString(8, ' ') + "e");
    EXPECT_EQ(l[5], QStringLiteral("xabc"));
    // The caret sits at the start of the newest line.
    EXPECT_EQ(w.memo()->textCursor().blockNumber(), 5);
    EXPECT_EQ(w.memo()->textCursor().positionInBlock(), 0);
}

TEST(TStatusFenster, OldestLineGoesWhenTheLimitIsPassed)
{
    TStatusFenster w;
    w.clear();
    for (int i = 1; i <= 999; ++i)
        w.logStringOnly(QString::number(i));
    EXPECT_EQ(w.lineCount(), 1000);
    EXPECT_EQ(w.lines().first(), QString()); // a new log starts with one empty line
    w.logStringOnly(QStringLiteral("1000")); // the 1001st line
    EXPECT_EQ(w.lineCount(), 1000);
    EXPECT_EQ(w.lines().first(), QStringLiteral("1"));
    EXPECT_EQ(w.lines().last(), QStringLiteral("1000"));
}

TEST(TStatusFenster, SetNumberOfLines)
{
    TStatusFenster w;
    QStringList boxes;
    MessageBox::setHook([&](QMessageBox::Icon icon, const QString& caption, const QString& text) {
        EXPECT_EQ(icon, QMessageBox::Warning);
        boxes << caption + "|" + text;
        return QMessageBox::Ok;
    });
    EXPECT_EQ(w.applyMaxLinesText(QStringLiteral("3")), TStatusFenster::LinesInput::Ignored);
    EXPECT_EQ(w.applyMaxLinesText(QStringLiteral("5000")), TStatusFenster::LinesInput::Ignored);
    EXPECT_EQ(w.maxLines, 1000);
    EXPECT_EQ(w.applyMaxLinesText(QStringLiteral("1500")), TStatusFenster::LinesInput::Taken);
    EXPECT_EQ(w.maxLines, 1500);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(w.applyMaxLinesText(QStringLiteral("many")), TStatusFenster::LinesInput::NotANumber);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Error setting maximum lines|Please enter a number")});

    // Through the menu's input box, which offers 1000.
    MessageBox::setInputHook([](const QString& caption, const QString& prompt, QString& value) {
        EXPECT_EQ(caption, QStringLiteral("Set maximum number of lines to display"));
        EXPECT_EQ(prompt, QStringLiteral("No of lines"));
        EXPECT_EQ(value, QStringLiteral("1000"));
        value = QStringLiteral("42");
        return true;
    });
    w.askMaxLines();
    EXPECT_EQ(w.maxLines, 42);
    MessageBox::setHook({});
    MessageBox::setInputHook({});
}

TEST(TStatusFenster, SaveAndHideOnClose)
{
    QTemporaryDir dir;
    TStatusFenster w;
    w.logStringOnly(QStringLiteral("first"));
    w.logStringOnly(QStringLiteral("second"));
    ASSERT_TRUE(w.saveToFile(dir.filePath("a.log")));
    EXPECT_EQ(readAll(dir.filePath("a.log")), QByteArray("\nfirst\nsecond\n"));
    QString error;
    EXPECT_FALSE(w.saveToFile(dir.filePath("missing/dir/a.log"), &error));
    EXPECT_FALSE(error.isEmpty());

    // The close box: the window system asks the shown window to close. The window refuses and
    // only hides; its lines stay, and more arrive while it is hidden.
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QWindow* handle = w.windowHandle();
    ASSERT_NE(handle, nullptr);
    QCloseEvent request;
    QCoreApplication::sendEvent(handle, &request);
    EXPECT_FALSE(request.isAccepted());
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(handle->isVisible());
    w.logStringOnly(QStringLiteral("while hidden"));

    // Shown again (Ctrl+Q in the main window), it holds every line with the newest in view.
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.memo()->toPlainText(), QStringLiteral("\nfirst\nsecond\nwhile hidden"));
    EXPECT_EQ(w.memo()->textCursor().blockNumber(), 3);
    w.hide();
}

} // namespace
