// The .fdat firmware file: what loads, and what is refused with the old image dropped.
#include "FdatLoader.h"
#include "VelquinTestSupport.h"

#include <velquin/FirmwareUpdateEngine.h>
#include <velquin/HostFunctions.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Velquin;
using namespace VelquinTest;
using K = HOSTconst;

namespace {
const QByteArray header = "Morlendax\r\nV2\r\nx\r\n";
// One data line of 400 hexadecimal digits, which parses into 200 bytes.
QByteArray line(char digit = 'A') { return QByteArray(400, digit); }
} // namespace

TEST(Fdat, ParseTable)
{
    QByteArray mixed = line('0');
    mixed.replace(0, 4, "aBcD");
    struct Case {
        const char* name;
        QByteArray text;
        int lines;          // -1: refused
        const char* why = "";   // why it was refused
    };
    const Case cases[] = {
        {"one line", header + line() + "\r\n", 1},
        {"no final newline", header + line(), 1},
        {"LF only, trailing blanks", header + line() + " \t\n" + line() + "\n", 2},
        {"trailing empty lines", header + line() + "\r\n\r\n  \r\n\n", 1},
        {"lower and upper case", header + mixed + "\r\n", 1},
        {"1000 lines", header + (line() + "\r\n").repeated(1000), 1000},
        {"1001 lines", header + (line() + "\r\n").repeated(1001), -1, "1001 data lines, at most 1000"},
        {"short line", header + line().left(398) + "\r\n", -1, "line 4: 398 characters instead of 400"},
        {"long line", header + line() + "00\r\n", -1, "line 4: 402 characters instead of 400"},
        {"non-hex digit", header + line().left(399) + "G\r\n", -1, "line 4, column 400: not a hexadecimal digit"},
        {"empty line in between", header + line() + "\r\n\r\n" + line() + "\r\n", -1, "line 5: 0 characters instead of 400"},
        {"header only", header, -1, "no data lines"},
        {"empty file", QByteArray(), -1, "no data lines"},
        {"two header lines", "a\r\nb\r\n", -1, "no data lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FdatImage image;
        // Starts from a value no case expects, so a refused text passes only if the parser resets
        // the count to 0.
        image.lines = 77;
        FdatFault fault;
        const bool ok = parseFdat(c.text, image, &fault);
        const QString why = fdatFaultText(fault);
        EXPECT_EQ(ok, c.lines >= 0) << why.toStdString();
        EXPECT_EQ(int(image.lines), c.lines >= 0 ? c.lines : 0);
        // Each accepted line adds 200 bytes, so 1000 lines must give 200000, and a refused text
        // must leave none behind.
        EXPECT_EQ(image.bytes.size(), size_t(c.lines >= 0 ? c.lines * 200 : 0));
        EXPECT_EQ(why, QString::fromLatin1(c.why));
    }
    FdatImage image;
    // The fault argument may be left out. The first digits aBcD become the bytes AB and CD, and
    // the zeros after them 00.
    ASSERT_TRUE(parseFdat(header + mixed, image));
    EXPECT_EQ(image.bytes[0], 0xAB);
    EXPECT_EQ(image.bytes[1], 0xCD);
    EXPECT_EQ(image.bytes[2], 0x00);
}

// One engine loads a good file and then a bad one, since an image left over from the first load
// could otherwise be flashed after the second was refused.
TEST(Fdat, EngineLoadKeepsNoStaleImage)
{
    QTemporaryDir dir;
    // The QFile goes out of scope on return, which flushes and closes it, so the text is on disk
    // before the engine opens the path.
    auto write = [&](const char* name, const QByteArray& text) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    };
    const QByteArray image = randomImage(250, 7);
    const QString good = write("good.fdat", fdatText(image));
    const QString bad = write("bad.fdat", header + line().left(300) + "\r\n");

    HOSTfunctions host;
    FirmwareUpdateEngine& engine = host.UpdateEngine();
    engine.setLanguage(FirmwareUpdateEngine::Language::German);
    QSignalSpy messages(&engine, &FirmwareUpdateEngine::message);
    EXPECT_EQ(engine.LoadFirmwareDatei(good), K::FIRM_UPDATE_OK);
    EXPECT_TRUE(engine.startEnabled());
    EXPECT_EQ(engine.lineCount(), 250u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(engine.image().data()), qsizetype(engine.image().size())), image);

    EXPECT_EQ(engine.LoadFirmwareDatei(bad), K::FIRM_UPDATE_ERROR_DATEN);
    EXPECT_FALSE(engine.startEnabled());
    EXPECT_FALSE(engine.imageLoaded());
    EXPECT_TRUE(engine.image().empty());
    // The texts are joined first, because the expected passage may be spread over more than one
    // signal.
    QString all;
    for (const auto& m : messages)
        all += m.at(0).toString();
    EXPECT_TRUE(all.contains(QStringLiteral("\r\nLesefehler in der Datei\r\nZeile 4: 300 Zeichen statt 400\r\n"))) << all.toStdString();
    // The error text for the program names the path and stays English although the engine is set
    // to German.
    EXPECT_EQ(engine.lastErrorText(), bad + QStringLiteral(" is no firmware file: line 4: 300 characters instead of 400"));
    // Without this the count of 2 below would include the messages of the two earlier loads.
    messages.clear();
    engine.setLanguage(FirmwareUpdateEngine::Language::English);
    EXPECT_EQ(engine.LoadFirmwareDatei(bad), K::FIRM_UPDATE_ERROR_DATEN);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages.at(1).at(0).toString(), QStringLiteral("\r\nRead error in the file\r\nline 4: 300 characters instead of 400\r\n"));
    engine.setLanguage(FirmwareUpdateEngine::Language::German);
    // With the image dropped, start must leave the engine in step 0.
    engine.start();
    EXPECT_EQ(engine.step(), 0) << "no start without an image";

    EXPECT_EQ(engine.LoadFirmwareDatei(dir.filePath(QStringLiteral("missing.fdat"))), K::FIRM_UPDATE_ERROR_PFAD);
}
