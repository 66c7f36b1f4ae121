// What the port manager reads to tell a refused port from a held one: lock files as the programs
// that open serial ports write them, and the text a user gets for a port the system refuses.
#include "serial/PortAccess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

TEST(PortAccess, LockFilesOfTheUsualWritersNameTheirProcess)
{
    const struct {
        const char* name;
        QByteArray content;
        qint64 pid;
        const char* program;
    } cases[] = {
        {"Qt: id, program, host", "4711\nminicom\nbench-pc\n", 4711, "minicom"},
        {"UUCP: ten characters, padded", "      4711\n", 4711, ""},
        {"id without a line end", "815", 815, ""},
        {"empty", "", 0, ""},
        {"not a number", "minicom\n4711\n", 0, ""},
        {"negative", "-1\n", 0, ""},
        {"binary UUCP (4 bytes)", QByteArray("\x67\x12\x00\x00", 4), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PortLockHolder h = PortAccess::parseLockFile(c.content);
        EXPECT_EQ(h.pid, c.pid);
        if (c.pid) {
            EXPECT_EQ(h.program, QString::fromLatin1(c.program));
        }
    }
    EXPECT_EQ(PortAccess::holderText({4711, QStringLiteral("minicom")}), QStringLiteral("minicom (process 4711)"));
    EXPECT_EQ(PortAccess::holderText({4711, {}}), QStringLiteral("process 4711"));
    EXPECT_EQ(PortAccess::holderText({}), QString());
}

TEST(PortAccess, LockFileNamesFollowTheDevice)
{
    EXPECT_EQ(PortAccess::lockFileCandidates(QStringLiteral("/dev/ttyUSB0")),
              (QStringList{"/run/lock/LCK..ttyUSB0", "/var/lock/LCK..ttyUSB0"}));
    EXPECT_EQ(PortAccess::lockFileCandidates(QStringLiteral("/dev/pts/3")),
              (QStringList{"/run/lock/LCK..pts_3", "/run/lock/LCK..3", "/var/lock/LCK..pts_3", "/var/lock/LCK..3"}));
    EXPECT_EQ(PortAccess::lockFileCandidates(QStringLiteral("/tmp/sim/link")), 
              (QStringList{"/run/lock/LCK.._tmp_sim_link", "/run/lock/LCK..link", "/var/lock/LCK.._tmp_sim_link", "/var/lock/LCK..link"}));
    EXPECT_TRUE(PortAccess::lockFileCandidates(QString()).isEmpty());
}

// The text names the port, the refusal and the group, and says what to do; joining a group whose
// members may not open the port either is not offered as the cure.
TEST(PortAccess, TheNotAllowedTextSaysWhatToDo)
{
    PortPermission usb;
    usb.allowed = false;
    usb.device = QStringLiteral("/dev/ttyUSB0");
    usb.owner = QStringLiteral("root");
    usb.group = QStringLiteral("dialout");
    usb.mode = 0660;
    usb.groupMayOpen = true;
    const QString t = PortAccess::notAllowedText(QStringLiteral("/dev/ttyUSB0"), usb);
    EXPECT_TRUE(t.startsWith(QStringLiteral("Port /dev/ttyUSB0 may not be opened: permission denied for this user. "
                                            "The port belongs to the group dialout; add your user to the group dialout: "
                                            "`sudo usermod -aG dialout $USER`, then log in again.")))
        << t.toStdString();
    EXPECT_TRUE(t.contains(QStringLiteral("udev rule 70-qvt-dfu.rules"))) << t.toStdString();
    EXPECT_FALSE(t.contains(QStringLiteral("in use"))) << t.toStdString();

    // A name the user chose for the device keeps the device beside it.
    EXPECT_TRUE(PortAccess::notAllowedText(QStringLiteral("COM3"), usb).startsWith(QStringLiteral("Port COM3 (/dev/ttyUSB0) may not be opened")));

    PortPermission other = usb;
    other.group = QStringLiteral("uucp");
    EXPECT_TRUE(PortAccess::notAllowedText(QString(), other).contains(QStringLiteral("add your user to the group uucp: `sudo usermod -aG uucp $USER`")));

    PortPermission ownerOnly = usb;
    ownerOnly.group = QStringLiteral("tty");
    ownerOnly.mode = 0620;
    ownerOnly.groupMayOpen = false;
    const QString o = PortAccess::notAllowedText(QString(), ownerOnly);
    EXPECT_TRUE(o.contains(QStringLiteral("Only its owner root may open it (group tty, mode 0620)"))) << o.toStdString();
    EXPECT_FALSE(o.contains(QStringLiteral("group tty:"))) << o.toStdString();
    EXPECT_TRUE(o.contains(QStringLiteral("`sudo usermod -aG dialout $USER`"))) << o.toStdString();

    // Behind a folder this user may not enter, the port's rights are unknown.
    PortPermission hidden;
    hidden.allowed = false;
    hidden.device = QStringLiteral("/srv/ports/ttyX");
    EXPECT_TRUE(PortAccess::notAllowedText(QString(), hidden)
                    .startsWith(QStringLiteral("Port /srv/ports/ttyX may not be opened: permission denied for this user. Serial ports "
                                               "belong to the group dialout; add your user to the group dialout:")));
}
