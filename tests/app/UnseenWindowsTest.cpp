// Windows no one can see are not drawn, but a picture asked for still is.
#include "app/UnseenWindows.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A window with a label and a progress bar, as a method's window has, that counts its paints.
class CountingWindow : public QWidget {
public:
    CountingWindow()
    {
        auto* layout = new QVBoxLayout(this);
        label = new QLabel(QStringLiteral("0 kByte of total 4 kByte, 0 %"), this);
        bar = new QProgressBar(this);
        layout->addWidget(label);
        layout->addWidget(bar);
        resize(300, 120);
    }
    QLabel* label;
    QProgressBar* bar;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++paints;
        QPainter(this).fillRect(rect(), Qt::red);
    }
};

// Shows the window and moves its bar and label through a run's per cents, as a download does.
int paintsOfARun(CountingWindow& w)
{
    w.show();
    QTest::qWait(20);
    for (int percent = 1; percent <= 100; ++percent) {
        w.bar->setValue(percent); // repaints at once
        w.label->setText(QStringLiteral("%1 kByte of total 4 kByte, %2 %").arg(percent * 4 / 100).arg(percent));
        QCoreApplication::processEvents();
    }
    QTest::qWait(20);
    return w.paints;
}

TEST(UnseenWindowsTest, OffscreenWindowsAreNotDrawnButAGrabIs)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    {
        // Without the filter the same run draws the window: the count below means something.
        CountingWindow w;
        EXPECT_GT(paintsOfARun(w), 0);
    }
    std::unique_ptr<UnseenWindows> filter(UnseenWindows::installWhereUnseen());
    ASSERT_TRUE(filter);
    CountingWindow w;
    EXPECT_EQ(paintsOfARun(w), 0);
    // Its state went on all the same, and a picture asked for is drawn.
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.bar->value(), 100);
    EXPECT_EQ(w.label->text(), QStringLiteral("4 kByte of total 4 kByte, 100 %"));
    const QImage picture = w.grab().toImage();
    EXPECT_EQ(w.paints, 1);
    EXPECT_EQ(picture.pixelColor(2, 2), QColor(Qt::red));
    // Taken off, windows are drawn again.
    filter.reset();
    CountingWindow again;
    EXPECT_GT(paintsOfARun(again), 0);
}

} // namespace
