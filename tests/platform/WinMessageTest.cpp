/*
 * Checks that a sent message is handled within the call and hands back a result, while posted ones
 * wait for the event loop and arrive in the order of posting.
 */
#include "platform/WinMessage.h"

#include "support/TestSupport.h"

#include <QObject>

#include <gtest/gtest.h>

namespace {

class Receiver : public QObject {
public:
    QList<std::tuple<int, qint64, qint64>> got;
    bool event(QEvent* e) override
    {
        if (auto* m = asWinMessage(e)) {
            got.append({m->msg, m->wParam, m->lParam});
            // The sender gets this as its return value: 3 + 4 gives the 7 expected below.
            m->result = m->wParam + m->lParam;
            return true;
        }
        return QObject::event(e);
    }
};

TEST(WinMessage, SentIsHandledAtOncePostedLaterInOrder)
{
    Receiver r;
    EXPECT_EQ(sendWinMessage(&r, WM_USER + 201, 3, 4), 7);
    ASSERT_EQ(r.got.size(), 1);
    postWinMessage(&r, WM_USER + 1, 1, -1);
    // Wider than 32 bits, to show that lParam is not cut short on the way.
    postWinMessage(&r, WM_USER + 2, 2, 0x7fffffffffLL);
    EXPECT_EQ(r.got.size(), 1);
    ASSERT_TRUE(pollUntil([&] { return r.got.size() == 3; }, 2000));
    EXPECT_EQ(r.got[1], std::make_tuple(WM_USER + 1, qint64(1), qint64(-1)));
    EXPECT_EQ(r.got[2], std::make_tuple(WM_USER + 2, qint64(2), qint64(0x7fffffffffLL)));
    EXPECT_EQ(sendWinMessage(nullptr, 1), 0);
}

} // namespace
