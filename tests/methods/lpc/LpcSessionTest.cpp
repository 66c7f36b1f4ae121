// The ISP session against the simulated LPC through a real pseudo-terminal: what the flash holds
// afterwards, what crossed the line, and that every session ends with one report.
#include "LpcFixture.h"

#include "core/Crc32.h"
#include "core/WaitMs.h"

#include <QElapsedTimer>

#include <chrono>
#include <thread>

namespace {

// One download: `family` goes into the device's settings and also decides the block size the test
// calculates with, and `size` is the image length in bytes.
struct SizeCase {
    const char* family;
    int size;
};

} // namespace

// The sizes sit on both sides of the block limits, 4096 bytes for the UU family and 32768 for the
// binary ones, and reach up to the largest image each part takes; one byte more is refused in the
// next test.
TEST_F(LpcFixture, ImageSizesOnBothFamiliesLandInTheFlash)
{
    const SizeCase cases[] = {
        {"uu", 1}, {"uu", 4095}, {"uu", 4096}, {"uu", 4097}, {"uu", 0x10000}, {"uu", 0x10001}, {"uu", 32768},
        {"uu", 0x80000}, {"binary256", 1}, {"binary256", 32768}, {"binary256", 32769}, {"binary256", 0x40000},
        {"binary512", 0x80000},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.size));
        startDevice({{"family", c.family}});
        const QByteArray image = randomImage(c.size, quint32(c.size));
        files = {entry(file(image))};
        // ASSERT leaves the whole test function, so a failed download skips the remaining sizes;
        // the checks below would compare a flash that was never completely written.
        ASSERT_EQ(run(), lpcDone) << session->lastError.toStdString();
        const QByteArray flash = dev->flash();
        EXPECT_TRUE(flash.left(c.size) == image);
        // The last UU block is padded with 0x01, the binary block with 0xFF; nothing after it is
        // touched, so an image of whole blocks writes no block past its end.
        const bool uu = QByteArray(c.family) == "uu";
        const int block = uu ? 4096 : 32768;
        // Rounds up to whole blocks. A UU image of 4097 bytes gives (4097 + 4095) / 4096 = 2
        // blocks, so 8192, and 4095 padding bytes are expected. An image of exactly 4096 stays at
        // 4096 and the padding compared is empty.
        const int padded = (c.size + block - 1) / block * block;
        EXPECT_TRUE(flash.mid(c.size, padded - c.size) == QByteArray(padded - c.size, uu ? '\x01' : '\xFF'));
        // The rest must still be erased flash. When the image fills the part, both sides are empty
        // and the comparison holds.
        EXPECT_TRUE(flash.mid(padded) == QByteArray(flash.size() - padded, '\xFF'));
        // "T" reached the device, which started its firmware.
        EXPECT_TRUE(dev->receivedBytes().endsWith("\r\nT\r\n"));
        EXPECT_EQ(cfg("started"), QStringLiteral("1"));
        EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
        EXPECT_EQ(caller.count(WM_PROGRESS_END), 1);
        // One write command per block, each for a full block even when the image ends inside it:
        // 0x10001 bytes in the UU family need 17 writes, 32769 bytes in a binary family need 2.
        if (uu)
            EXPECT_EQ(dev->receivedBytes().count("W 268435968 4096\r\n"), (c.size + 4095) / 4096);
        else
            EXPECT_EQ(dev->receivedBytes().count("W 536870912 32768\r\n"), (c.size + 32767) / 32768);
        // Called by hand so that the next size starts with a new device and the message counts of
        // one hold per case. GoogleTest calls TearDown again after the body, so it has to bear two
        // calls in a row.
        TearDown();
    }
}

// Each size is one byte above the part's flash: 524,289 bytes for 512 KiB and 262,145 for 256 KiB.
// The refusal has to come before the first write to the loader's RAM.
TEST_F(LpcFixture, ImagesTooBigForThePartAreRefusedBeforeAnyWrite)
{
    const struct {
        const char* family;
        int size;
    } cases[] = {{"uu", 0x80001}, {"binary256", 0x40001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        startDevice({{"family", c.family}});
        files = {entry(file(randomImage(c.size, 3)))};
        EXPECT_EQ(run(), lpcFailed);
        EXPECT_TRUE(session->lastError.startsWith(QStringLiteral("Error loading file "))) << session->lastError.toStdString();
        // A search through the raw bytes for "W " is only meaningful because no image data may
        // have crossed the line; random data could contain the same two characters.
        EXPECT_FALSE(dev->receivedBytes().contains("W "));
        EXPECT_NE(cfg("started"), QStringLiteral("1"));
        EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
        TearDown();
    }
}

TEST_F(LpcFixture, GroupChecksumIsTheWholeSum)
{
    // A group of 0xFF bytes sums to 229,500: the loader must get the whole sum.
    startDevice();
    // Exactly one UU block, so no 0x01 padding changes the sums. It splits into four groups of 900
    // bytes, each summing to 900 * 255 = 229,500, and a last one of 496 bytes.
    const QByteArray image(4096, '\xFF');
    files = {entry(file(image))};
    ASSERT_EQ(run(), lpcDone) << session->lastError.toStdString();
    EXPECT_TRUE(dev->receivedBytes().contains("\r\n229500\r\n"));
    EXPECT_EQ(cfg("checksumForm"), QStringLiteral("full"));
    EXPECT_EQ(cfg("resends"), QString());
}

// Starts with the firmware running instead of the loader: the session has to ask the firmware to
// hand over, program the image, and leave the port usable for whoever waits for the restart.
TEST_F(LpcFixture, HandOverFromTheFirmwareAndRestartAfterT)
{
    startDevice({{"bootloader", "lpc-isp"}, {"handoverText", "StartISPok"}, {"bootTime", "500"}}, QStringLiteral("gateway"), true);
    const QByteArray image = randomImage(5000, 5);
    files = {entry(file(image))};
    ASSERT_EQ(run(false), lpcDone) << session->lastError.toStdString();
    // The hand-over request goes out first and the "?" of the auto-baud directly after it. The
    // length is given explicitly, and the hex escape \x06 ends at the J because J is no hex digit.
    EXPECT_TRUE(dev->receivedBytes().startsWith(QByteArray("\x14\x06J?", 4)));
    EXPECT_TRUE(dev->flash().left(image.size()) == image);
    EXPECT_EQ(caller.count(WM_PROGRESS_MARQUEE), 1);
    // The firmware starts again after "T"; the main window's restart wait sees it.
    com->installOwnHandler();
    // The port has to be back at this rate before the wait below, which listens on the same port
    // object.
    EXPECT_EQ(com->baudRate(), 9600);
    EXPECT_TRUE(com->WaitForDeviceRestart(5000, 200, 100));
    EXPECT_EQ(dev->modelName(), QStringLiteral("gateway"));
}

TEST_F(LpcFixture, PartIdInPiecesAndALateCrcLine)
{
    // Paced at 115200: a 32 KiB block takes 2.8 s on the line, longer than the reply time-out of
    // 1.5 s, which counts from the end of the write.
    startDevice({{"splitPartId", "400"}, {"family", "binary256"}, {"crcDelayMs", "300"}}, QStringLiteral("lpc-isp"), true);
    // 40,000 bytes make two binary blocks, both sent in full length: 65,536 bytes at ten bits each
    // take about 5.7 s at 115200. Without pacing, the write would never outlast the reply time-out
    // and the case would not be tested.
    const QByteArray image = randomImage(40000, 6);
    files = {entry(file(image))};
    ASSERT_EQ(run(), lpcDone) << session->lastError.toStdString();
    EXPECT_TRUE(dev->flash().left(image.size()) == image);
}

// Pins the retry limit from both sides: five faults in a row are still repaired by sending again,
// the sixth ends the session. Group resends and RAM checksum faults share one error text, a flash
// checksum fault has its own.
TEST_F(LpcFixture, ResendsAndCrcMismatchesFiveTimesPassSixFail)
{
    const struct {
        const char* family;
        const char* key;
        const char* value;
        bool ok;
        const char* error;
    } cases[] = {
        {"uu", "resendGroup", "2:5", true, ""},
        {"uu", "resendGroup", "2:6", false, "Error: Transfer to RAM not successful for 5 times"},
        {"binary256", "badRamCrc", "5", true, ""},
        {"binary256", "badRamCrc", "6", false, "Error: Transfer to RAM not successful for 5 times"},
        {"binary256", "badFlashCrc", "5", true, ""},
        {"binary256", "badFlashCrc", "6", false, "Error: Writing to FLASH, memory may be corrupted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        startDevice({{"family", c.family}, {c.key, c.value}});
        // 9000 bytes are three UU blocks but a single binary block.
        const QByteArray image = randomImage(9000, 7);
        files = {entry(file(image))};
        const qint64 how = run();
        if (c.ok) {
            EXPECT_EQ(how, lpcDone) << session->lastError.toStdString();
            // Success alone is not enough: a group or block that was sent again must replace the
            // faulty one, not be added after it or shift what follows.
            EXPECT_TRUE(dev->flash().left(image.size()) == image);
        } else {
            EXPECT_EQ(how, lpcFailed);
            EXPECT_TRUE(session->lastError.startsWith(QString::fromLatin1(c.error))) << session->lastError.toStdString();
            EXPECT_NE(cfg("started"), QStringLiteral("1"));
            EXPECT_FALSE(view.boxes.isEmpty());
        }
        EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
        TearDown();
    }
}

// Each case lets the loader fall silent at a later point of the conversation. Whatever the stage,
// the session has to fail by itself, give a text, report once and never start the firmware.
TEST_F(LpcFixture, SilenceAtEachStageEndsTheSession)
{
    const struct {
        const char* what;
        QMap<QString, QString> config;
        bool bootMode;
    } cases[] = {
        {"detection", {}, false},  // the loader does not answer the firmware's probe
        {"sync", {{"silentAfter", "?"}}, true},
        {"unlock", {{"silentAfter", "U"}}, true},
        {"after J", {{"silentAfter", "J"}}, true},
        {"mid-binary", {{"family", "binary256"}, {"silentAfter", "S:3"}}, true},
        {"copy", {{"silentAfter", "C:2"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startDevice(c.config);
        // Large enough for the silence to fall in the middle of a transfer: 70,000 bytes are 18 UU
        // blocks or 3 binary blocks.
        files = {entry(file(randomImage(70000, 8)))};
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(run(c.bootMode, 30000), lpcFailed);
        // Well below the 30 s given to run(), so the end must have come from the session's own
        // time-out and not from the test giving up.
        EXPECT_LT(t.elapsed(), 20000);
        EXPECT_FALSE(session->lastError.isEmpty());
        EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
        EXPECT_NE(cfg("started"), QStringLiteral("1"));
        TearDown();
    }
}

// The loader's own times (its start after the auto-baud, erasing, programming): a session that
// waits for them gets the image into the flash on both families, and one whose reply time-out is
// shorter than the loader's time ends with the step it waited in, never with a success.
TEST_F(LpcFixture, LoaderTimesAreWaitedForOrEndTheSessionClearly)
{
    // The time-out applies to each answer, not to the sum. In the first case 400 + 700 + 300 =
    // 1400 ms is more than the 1000 ms limit, yet every single wait stays below it and the
    // download succeeds. In the failing cases one wait of 1500 ms exceeds 700 ms.
    const struct {
        const char* what;
        QMap<QString, QString> config;
        int replyTimeoutMs;
        const char* error;  // nullptr: the download succeeds
    } cases[] = {
        {"uu, answers late within the time-out",
         {{"loaderReadyTime", "400"}, {"eraseTimePerSector", "700"}, {"programTime", "300"}}, 1000, nullptr},
        {"binary, answers late within the time-out",
         {{"family", "binary256"}, {"loaderReadyTime", "400"}, {"eraseTimePerSector", "700"}, {"programTime", "100"}}, 1000, nullptr},
        {"erase longer than the time-out", {{"eraseTimePerSector", "1500"}}, 700, "Device not responding. (WRITE_PREPARE)"},
        {"loader ready later than the time-out", {{"loaderReadyTime", "1500"}}, 700, "Device not responding. (UNLOCK)"},
        {"copy longer than the time-out", {{"programTime", "1500"}}, 700, "Device not responding. (TRANSFER_READY)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startDevice(c.config);
        session->replyTimeoutMs = c.replyTimeoutMs;
        const QByteArray image = randomImage(5000, 15);
        files = {entry(file(image))};
        const qint64 how = run(true, 30000);
        if (!c.error) {
            EXPECT_EQ(how, lpcDone) << session->lastError.toStdString();
            EXPECT_TRUE(dev->flash().left(image.size()) == image);
        } else {
            EXPECT_EQ(how, lpcFailed);
            // Compared in full, because the name in brackets tells which step was waiting.
            EXPECT_EQ(session->lastError, QLatin1String(c.error));
            // The loader may still finish a copy the session no longer waits for, but that covers
            // 4096 bytes at most; the 5000 byte image needs a second block, so it can't be
            // complete.
            EXPECT_FALSE(dev->flash().left(image.size()) == image);
            EXPECT_NE(cfg("started"), QStringLiteral("1"));
        }
        EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
        TearDown();
    }
}

// The session's writes leave in the wake-up that made them, not when the event loop next offers the
// write: the device gets them while the program has not returned to its loop. A write larger than
// the line takes at once (a binary block) loses nothing: the rest follows, in order, once it does.
TEST_F(LpcFixture, WritesLeaveInTheWakeUpThatMadeThem)
{
    startDevice();
    // Sleeps instead of using pollUntil, so this thread's event loop does not run and only bytes
    // already written can arrive. The device has to receive them in its own thread meanwhile.
    // Gives up after 300 * 10 ms = 3 s.
    auto arrivesWithoutTheLoop = [&](qsizetype bytes) {
        for (int i = 0; i < 300; ++i) {
            if (dev->receivedBytes().size() >= bytes)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // Far more than the pseudo-terminal takes in one write, so a remainder has to wait for the
    // event loop.
    QByteArray big(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('A' + i % 26);  // no '?': the loader stays in its auto-baud
    com->sendNow(big);
    // Only the first byte can be demanded here; the remainder needs the loop, which the pollUntil
    // below lets run.
    EXPECT_TRUE(arrivesWithoutTheLoop(1));
    ASSERT_TRUE(pollUntil([&] { return dev->receivedBytes().size() >= big.size(); }, 10000));
    EXPECT_TRUE(dev->receivedBytes() == big);

    // The lambda counts all bytes received so far. Without clearing them, the earlier 300,000
    // would satisfy the next check before the session has sent anything.
    dev->call([](DevSim& s) { s.clearLogs(); });
    files = {entry(file(randomImage(100, 16)))};
    ASSERT_TRUE(session->start(true));
    EXPECT_TRUE(arrivesWithoutTheLoop(1));  // the "?" of the synchronisation
    // Nothing may follow the "?" yet: the loader's reply can't be handled until the loop runs.
    EXPECT_EQ(dev->receivedBytes(), QByteArray("?"));
}

// The loader goes on answering but leaves out the checksum line. This must end with its own text,
// unlike a loader that falls silent.
TEST_F(LpcFixture, MissingCrcLineIsAMissingAnswer)
{
    startDevice({{"family", "binary256"}, {"crcMissing", "1"}});
    files = {entry(file(randomImage(100, 9)))};
    EXPECT_EQ(run(), lpcFailed);
    EXPECT_EQ(session->lastError, QStringLiteral("Error: Missing answer."));
}

// The setting names the command and then the code it is answered with, so "E:9" makes the erase
// return 9. During a download such a code is final: the session does not try again. A refused
// unlock gets the text of a failed start-up instead of one for its code.
TEST_F(LpcFixture, ReturnCodesEndTheSessionWithTheirText)
{
    const struct {
        QMap<QString, QString> config;
        const char* error;
    } cases[] = {
        {{{"fail", "E:9"}}, "Error: Sector not prepared for write operation."},
        {{{"fail", "U:16"}}, "Init communication failed: Failed to unlock"},
        {{{"fail", "C:8:1"}}, "Error: Sector not blank."},
        {{{"fail", "W:14"}, {"family", "binary512"}}, "Error: Address not mapped."},
        {{{"readProtect", "1"}}, "Error: Code read protection enabled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        startDevice(c.config);
        files = {entry(file(randomImage(5000, 10)))};
        EXPECT_EQ(run(), lpcFailed);
        EXPECT_EQ(session->lastError, QString::fromLatin1(c.error));
        // The device's return codes are written to the monitor; a failed start-up is a warning box.
        EXPECT_TRUE(view.monitor.join(QString()).contains(QString::fromLatin1(c.error)) ||
                    view.boxes.contains(QString::fromLatin1(c.error)));
        EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
        TearDown();
    }
}

// The id that lpc21isp accepts in LpcIspPeerTest is not one this session programs, and it must
// stop before the first write.
TEST_F(LpcFixture, UnknownPartIsNotAppropriateAndNothingIsWritten)
{
    startDevice({{"partId", "637615927"}});
    files = {entry(file(randomImage(100, 12)))};
    EXPECT_EQ(run(), lpcFailed);
    EXPECT_EQ(session->lastError, QStringLiteral("Firmware is not appropriate for your device"));
    EXPECT_FALSE(dev->receivedBytes().contains("W "));
}

TEST_F(LpcFixture, PackageEntriesFirstMatchWins)
{
    // Entries name their part by its id in decimal, as the loader sends it: 0x47193F47 becomes
    // "1192836935". This is the id the simulated device reports when none is configured.
    const QString uuId = QString::number(0x47193F47u);
    const QByteArray a = randomImage(3000, 21), b = randomImage(3000, 22), other = randomImage(3000, 23);
    const struct {
        const char* what;
        QStringList revisions;  // one entry each, files a, b, other in turn
        int expected;           // index of the file that lands in the flash, -1 none
    } cases[] = {
        {"matching file not first", {QStringLiteral("2140489221"), uuId}, 1},
        {"two matches", {uuId, uuId}, 0},
        {"auto as the only file", {QStringLiteral("auto")}, 0},
        {"no match", {QStringLiteral("2140489221"), QStringLiteral("4294264360")}, -1},
        {"single file for another part", {QStringLiteral("2140489221")}, -1},
    };
    // Indexed by the position of the revision, so a case can have three revisions at most.
    const QByteArray images[] = {a, b, other};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startDevice();
        files.clear();
        // Every entry gets a file name of its own; with a shared name the later image would
        // overwrite the earlier one and the test could not tell which was chosen.
        for (int i = 0; i < c.revisions.size(); ++i)
            files << entry(file(images[i], QStringLiteral("f%1.abin").arg(i)), c.revisions[i]);
        const qint64 how = run();
        if (c.expected < 0) {
            EXPECT_EQ(how, lpcFailed);
            EXPECT_EQ(session->lastError, QStringLiteral("Firmware is not appropriate for your device"));
            EXPECT_FALSE(dev->receivedBytes().contains("W "));
        } else {
            ASSERT_EQ(how, lpcDone) << session->lastError.toStdString();
            EXPECT_TRUE(dev->flash().left(3000) == images[c.expected]);
            // 3000 bytes fit into one block, so a single write command proves that the second
            // matching file was not programmed after the first.
            EXPECT_EQ(dev->receivedBytes().count("W 268435968 4096"), 1);
            // The entries passed over count as processed too, including a second match, and are
            // marked as not applicable, so that nothing is left open in the package.
            for (int i = 0; i < files.size(); ++i) {
                EXPECT_TRUE(files[i].processed);
                EXPECT_EQ(files[i].filemethod, i == c.expected ? fmLPC : fmNotApplicable) << i;
            }
        }
        TearDown();
    }
}

TEST_F(LpcFixture, HexImagesAreConvertedIntoAFreshFile)
{
    // Intel HEX: 16 bytes at 0, then "no such" records for the failure cases.
    const QByteArray good = ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
    // The good record's checksum: 0x10 for the length plus 0x78 for the data gives 0x88, and 0x100
    // - 0x88 = 0x78. The broken one announces 16 bytes and carries fewer. The far one sets the
    // upper address half to 0x0010, so its byte lies at 1 MiB: it converts, but the image is then
    // too big for the part.
    const struct {
        const char* what;
        QByteArray hex;
        const char* name;
        const char* error;  // "" = success
    } cases[] = {
        {"upper-case extension", good, "FW.AHEX", ""},
        {"a package's HEX under another name", good, "fw.hex", ""},
        {"broken record", ":10000000000102FF\n:00000001FF\n", "bad.ahex", "Not able to convert hex file "},
        {"address far up", ":020000040010EA\n:0100000055AA\n:00000001FF\n", "far.ahex", "Error loading file "},
        {"no data", ":00000001FF\n", "empty.ahex", "Not able to convert hex file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startDevice();
        const QString path = file(c.hex, QString::fromLatin1(c.name));
        // A converted image of an earlier run lies beside it: it must not be taken.
        if (path.endsWith(QLatin1String(".ahex"), Qt::CaseInsensitive))
            writeFile(path.chopped(5) + QStringLiteral(".abin"), QByteArray(100, 'S'));
        files = {entry(path)};
        const qint64 how = run();
        if (QByteArray(c.error).isEmpty()) {
            ASSERT_EQ(how, lpcDone) << session->lastError.toStdString();
            // If the old image had been taken, these would be sixteen 'S' bytes. In the failing
            // cases it would turn the expected error into a success.
            EXPECT_TRUE(dev->flash().left(16) == QByteArray::fromHex("000102030405060708090A0B0C0D0E0F"));
        } else {
            EXPECT_EQ(how, lpcFailed);
            EXPECT_TRUE(session->lastError.startsWith(QString::fromLatin1(c.error))) << session->lastError.toStdString();
            EXPECT_FALSE(dev->receivedBytes().contains("W "));
        }
        TearDown();
    }
}

TEST_F(LpcFixture, MissingConverterAndEmptyBinaryAreRefused)
{
    startDevice();
    files = {entry(file(":00000001FF\n", QStringLiteral("x.ahex")))};
    // A path inside the test's own directory where nothing was created, so the result does not
    // depend on what the machine has installed.
    session->converter = dir.filePath(QStringLiteral("no-such-srec_cat"));
    EXPECT_EQ(run(), lpcFailed);
    EXPECT_EQ(session->lastError, QStringLiteral("Not able to convert hex file, please check if \"") + session->converter + QStringLiteral(" is present"));
    TearDown();

    startDevice();
    // An empty binary needs no converter, so the session itself has to notice that there is
    // nothing to program.
    files = {entry(file(QByteArray()))};
    EXPECT_EQ(run(), lpcFailed);
    EXPECT_TRUE(session->lastError.contains(QStringLiteral("empty")));
    EXPECT_FALSE(dev->receivedBytes().contains("W "));
}

TEST_F(LpcFixture, NoPortIsReportedAndThePortGoesBack)
{
    startDevice();
    com->closeCOM();
    // Opening has to fail, as no such device exists. The port is closed first so that the session
    // must open it by this name.
    com->setPortName(dir.filePath(QStringLiteral("gone")));
    files = {entry(file(randomImage(10, 1)))};
    EXPECT_EQ(run(), lpcFailed);
    // ASSERT, because front() below needs at least one message.
    ASSERT_EQ(caller.msgs.size(), 3u);  // WM_PORT_BACK, WM_PROGRESS_END, WM_LPC_ENDED
    EXPECT_EQ(caller.msgs.front().msg, WM_PORT_BACK);
    EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
}

// With the hold set, the session prepares the image and then stays in ISP_READY, where single
// loader commands can be run one after another. Each returns to ISP_READY when it is done, and the
// prepared image remains available for the transfer at the end.
TEST_F(LpcFixture, MaintenanceOnAHeldSession)
{
    startDevice();
    // Gives the read a known start and makes sector 0 non-blank for the blank check. It runs
    // through call() because the device lives in another thread.
    dev->call([](DevSim& s) { s.flash().replace(0, 8, "ABCDEFGH"); });
    const QByteArray image = randomImage(6000, 30);
    files = {entry(file(image))};
    session->holdForStartButton = true;
    ASSERT_TRUE(session->start(true));
    ASSERT_TRUE(pollUntil([&] { return session->state() == LpcIspSession::ISP_READY; }, 10000)) << session->lastError.toStdString();
    EXPECT_EQ(view.prepared, 1);
    EXPECT_TRUE(session->canStartTransfer());

    // Also stops when the session has ended, so a failure does not cost the full 10 s; the ended()
    // check further down tells the two apart. It relies on every command leaving ISP_READY before
    // it returns, otherwise the wait would be over at once and old results would be compared.
    auto waitReady = [&] { return pollUntil([&] { return session->state() == LpcIspSession::ISP_READY || session->ended(); }, 10000); };
    // Read: UU groups acknowledged one by one.
    ASSERT_TRUE(session->readFlash(0, 2000));
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(session->lastRead, dev->flash().left(2000));
    EXPECT_TRUE(session->lastRead.startsWith("ABCDEFGH"));
    // Checksum of a range.
    ASSERT_TRUE(session->calcChecksum(0, 4096));
    ASSERT_TRUE(waitReady());
    const QByteArray first = dev->flash().left(4096);
    EXPECT_EQ(session->lastChecksum, crc32(reinterpret_cast<const uint8_t*>(first.constData()), size_t(first.size())));
    // Blank check finds the data, erase clears it, blank check passes.
    ASSERT_TRUE(session->blankCheck(0, 1));
    ASSERT_TRUE(waitReady());
    // The same answer ends a download, but here it is only a result to show, and the session goes
    // on.
    EXPECT_TRUE(view.lines.filter(QStringLiteral("Error: Sector not blank.")).size() == 1);
    // The end lies before the start. The sectors of this part run from 0 to 29, which makes 30 in
    // the next line the first invalid one.
    EXPECT_FALSE(session->eraseSectors(3, 2));   // refused, nothing sent
    EXPECT_FALSE(session->eraseSectors(0, 30));  // no sector 30
    ASSERT_TRUE(session->eraseSectors(0, 1));
    ASSERT_TRUE(waitReady());
    // Sectors 0 and 1 have 4096 bytes each, so the erase must clear both, including the "ABCDEFGH"
    // from above.
    EXPECT_TRUE(dev->flash().left(8192) == QByteArray(8192, '\xFF'));
    ASSERT_TRUE(session->blankCheck(0, 1));
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(view.lines.filter(QStringLiteral("are blank")).size(), 1);
    // A start of 99 stands for the whole flash: the command then goes out without any arguments.
    ASSERT_TRUE(session->calcSignature(99, 0));
    ASSERT_TRUE(waitReady());
    EXPECT_TRUE(dev->receivedBytes().contains("Z \r\n"));
    EXPECT_FALSE(session->ended());

    // Then the held transfer.
    QEventLoop loop;
    // Connected before the transfer starts, so that its end can't be missed. The timer ends the
    // loop after 60 s if the signal never comes, and the ended() check then fails.
    QObject::connect(session.get(), &LpcIspSession::sessionEnded, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    ASSERT_TRUE(session->startTransfer());
    EXPECT_FALSE(session->startTransfer());  // once per prepared image
    loop.exec();
    ASSERT_TRUE(session->ended());
    EXPECT_EQ(session->state(), LpcIspSession::FINISHED) << session->lastError.toStdString();
    EXPECT_TRUE(dev->flash().left(image.size()) == image);
    // The image is used up; another transfer needs a new session.
    EXPECT_FALSE(session->canStartTransfer());
}

TEST_F(LpcFixture, PulledPortEndsTheSessionAtOnce)
{
    // Paced, so that the transfer is still running when the port goes: 18 UU blocks are about
    // 103,000 characters, some 9 s at 115200, and the hang-up comes after 1.5 s.
    startDevice({}, QStringLiteral("lpc-isp"), true);
    files = {entry(file(randomImage(70000, 13)))};
    session->replyTimeoutMs = 20000;  // the end must come from the port, not from a time-out
    QTimer::singleShot(1500, [&] { dev->hangUp(); });
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(run(true, 30000), lpcFailed);
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_TRUE(session->lastError.contains(QStringLiteral("went away"))) << session->lastError.toStdString();
    EXPECT_EQ(caller.count(WM_LPC_ENDED), 1);
}

TEST_F(LpcFixture, ProductionRateIsAcceptedThoughTheListLacksIt)
{
    startDevice();
    files = {entry(file(randomImage(2000, 14)))};
    session->productionBaudrate = 230400;
    // Guards the premise: if the list contained this reply, the run below would no longer show
    // that the production rate is accepted by itself.
    ASSERT_FALSE(session->syncstrings.contains(QStringLiteral("230400OK")));
    ASSERT_EQ(run(), lpcDone) << session->lastError.toStdString();
    // The rate takes the place of the number sent after "Synchronized", and switching the echo off
    // follows it directly.
    EXPECT_TRUE(dev->receivedBytes().contains("Synchronized\r\n230400\r\nA 0\r\n"));
}

// The loader answers "A 0" with code 1 and keeps echoing. The session would then read its own
// commands back among the return codes, so it must stop before the unlock.
TEST_F(LpcFixture, EchoThatStaysOnEndsTheSynchronisation)
{
    startDevice({{"fail", "A:1"}});
    files = {entry(file(randomImage(100, 15)))};
    EXPECT_EQ(run(), lpcFailed);
    EXPECT_EQ(session->lastError, QStringLiteral("Init communication failed: Echo not off, will not be able to evaluate return values"));
    EXPECT_EQ(view.boxes, QStringList{session->lastError});
    EXPECT_FALSE(dev->receivedBytes().contains("U 23130"));
}
