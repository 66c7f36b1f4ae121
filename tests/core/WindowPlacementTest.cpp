// A window that places itself: its stored place, else beside the main window; a registry that
// refuses the place is said, not thrown.
#include "core/WindowPlacement.h"

#include "core/MessageBox.h"
#include "platform/RegistryStore.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

const QString kKey = QStringLiteral("SOFTWARE\\Kestrova\\PlacementTest");
// Position and size are kept under kKey itself, the monitor under its SIDE_SET subkey. 300 is the
// width the window gets when nothing is stored and it goes beside the main window.
const WindowPlace kPlace{kKey, {QStringLiteral("SidePosSize"), QStringLiteral("SideState"), QStringLiteral("SideMonitor")},
                         kKey + QStringLiteral("\\SIDE_SET"), 300};

TEST(WindowPlacement, NothingStoredPutsTheWindowBesideTheMainWindow)
{
    QTemporaryDir dir;
    RegistryStore reg(dir.filePath(QStringLiteral("Quorvane.reg")));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    struct Case {
        const char* what;
        QRect main;
        bool onTheRight;
    };
    // The first case needs 20 + 400 + 300 = 720 pixels of screen width. In the second the main
    // window ends at screen.right() - 21, so 300 pixels do not fit and the left side is taken.
    const Case cases[] = {
        {"room on the right", QRect(screen.left() + 20, screen.top() + 30, 400, 350), true},
        {"at the desktop's right edge", QRect(screen.right() - 400, screen.top() + 30, 380, 350), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget main;
        main.setGeometry(c.main);
        QWidget side;
        // Starts maximized to show that placing the window also brings it back to the normal
        // state.
        side.setWindowState(Qt::WindowMaximized);
        EXPECT_EQ(WindowPlacement::restoreOrBeside(reg, &side, kPlace, &main), WindowPlacement::Restore::Missing);
        const QRect m = main.frameGeometry();
        EXPECT_EQ(side.windowState(), Qt::WindowNoState);
        // QRect::right() is the last column inside the rectangle, hence the + 1 for the first free
        // one. On the left the window starts 300 pixels before the main one, so both touch; top
        // and height follow the main window's frame.
        EXPECT_EQ(side.geometry(), QRect(c.onTheRight ? m.right() + 1 : m.left() - 300, m.top(), 300, m.height()));
    }
    // Without a main window it stays where it is.
    QWidget alone;
    alone.setGeometry(5, 6, 70, 80);
    WindowPlacement::restoreOrBeside(reg, &alone, kPlace, nullptr);
    EXPECT_EQ(alone.geometry(), QRect(5, 6, 70, 80));
}

TEST(WindowPlacement, AStoredPlaceWinsOverTheMainWindow)
{
    QTemporaryDir dir;
    RegistryStore reg(dir.filePath(QStringLiteral("Quorvane.reg")));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect left(screen.left() + 60, screen.top() + 70, 320, 240);
    QWidget first;
    first.setGeometry(left);
    WindowPlacement::store(reg, &first, kPlace);
    EXPECT_EQ(reg.readBinary(kKey, QStringLiteral("SidePosSize")), WindowPlacement::rectToBinary(left));
    EXPECT_TRUE(reg.valueExists(kKey + QStringLiteral("\\SIDE_SET"), QStringLiteral("SideMonitor")));

    QWidget main;
    // With the main window here, the fallback would give a size of 300 x 300, so the stored 320 x
    // 240 can't come about by accident.
    main.setGeometry(screen.left() + 400, screen.top() + 10, 300, 300);
    QWidget again;
    EXPECT_EQ(WindowPlacement::restoreOrBeside(reg, &again, kPlace, &main), WindowPlacement::Restore::Restored);
    EXPECT_EQ(again.geometry(), left);
}

TEST(WindowPlacement, ARegistryThatRefusesThePlaceIsSaid)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("settings"));
    RegistryStore reg(folder + QStringLiteral("/Quorvane.reg"));
    reg.writeString(kKey, QStringLiteral("Other"), QStringLiteral("kept"));
    // The folder of the settings file turns into a file: nothing can be written there any more.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    writeFile(folder, "in the way");

    QStringList shown;
    MessageBox::setHook([&](QMessageBox::Icon, const QString& caption, const QString& text) {
        shown << caption + QLatin1Char('|') + text;
        return QMessageBox::Ok;
    });
    QWidget w;
    w.setWindowTitle(QStringLiteral("Side"));
    WindowPlacement::store(reg, &w, kPlace);
    // The hook refers to the local list, so it is removed before that list goes out of scope.
    MessageBox::setHook(nullptr);
    // The caption is the window's own title. An exception from store would have ended the test
    // before this point.
    EXPECT_EQ(shown, QStringList{QStringLiteral("Side|Can not store window position and size in registry!")});
}

} // namespace
