/*
 * Runs one firmware download as a chain of steps: open the line, shake hands, test the baud rate,
 * identify the controller, save what must survive the erase, load the image, erase, program,
 * verify and finish. A step that returns false stops the chain, and m_state carries what one step
 * finds out to the later ones. The serial protocol itself is left to the bootloader object, while
 * this code decides the order, the user's messages and what counts as failure. After steps that
 * talk to the device, lineLost() is asked before other causes, so that a vanished port is not
 * reported as a device error.
 */
#include "methods/c51/TC51Download.h"

#include "core/LogSink.h"
#include "core/Pauses.h"
#include "core/WaitMs.h"

#include <QFileInfo>

const QString TC51Download::kPortInUseText = QStringLiteral(
    "The configured serial port is used by another application, serial communication will not be available. Please change the port settings.");
const QString TC51Download::kNoDownloadSupportText =
    QStringLiteral("This device does not support the download feature!\n\rFirmware Download Operation aborted!");
const QString TC51Download::kBaudrateFailedText = QStringLiteral("Baudrate Detection Error: the desired baudrate was not confirmed by the device.");
const QString TC51Download::kVerifyErrorText = QStringLiteral(
    "Verify Error.\r\nLast firmware download was not successful. \r\nPlease retry download with resume function.\r\nDo not restart the "
    "device.\r\nDo not select a different baudrate.");
const QString TC51Download::kConfigReadErrorText = QStringLiteral(
    "The configuration area of the device could not be read completely.\r\nFirmware Download Operation aborted before the device "
    "was erased.");

QString TC51Download::portVanishedText(const QString& port)
{
    return QStringLiteral("The serial port ") + port +
           QStringLiteral(" went away during the download (the device or its adapter was disconnected).\r\nFirmware Download Operation aborted.");
}

const QString TC51Download::kCancelledText = QStringLiteral("Firmware Download Operation cancelled.");
const QString TC51Download::kNoLoaderAnswerText = QStringLiteral(
    "The device's loader did not answer the processor check.\r\nFirmware Download Operation aborted before the device was erased.");

namespace {

QString boolText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

} // namespace

// A null view is replaced by m_noView, so the steps can call through m_view without checking it.
// The bootloader and the image loader are both built on the same m_state.
TC51Download::TC51Download(SerialLine* line, TC51View* view, THexLoadObserver* observer, QObject* parent)
    : QObject(parent), m_line(line), m_view(view ? view : &m_noView), m_observer(observer)
{
    m_bootloader = std::make_unique<TC51Bootloader>(line, m_state, m_view);
    m_loader = std::make_unique<THexImageLoader>(m_state, m_observer);
    m_state.StartFlashConfig = TC51RunState::kNoConfigArea;
    m_state.SerialNo = 0;
}

TC51Download::~TC51Download() = default;

void TC51Download::log(const QString& line) const { LogSink::indented(line); }

// The line went away: the run fails with that, whatever the step it was in reports.
bool TC51Download::lineLost()
{
    if (!m_bootloader->lineLost())
        return false;
    // Several steps ask this in turn while a failed run unwinds; comparing with the stored message
    // shows the error once instead of each time.
    if (const QString vanished = portVanishedText(*m_view, m_line->portName()); m_errorMessage != vanished)
        fail(vanished);
    return true;
}

// Stores and shows the error, then puts the line back to 9600 baud. The result is always false, so
// a step can end with `return fail(...)`; a baud rate that cannot be set is only logged and does
// not replace the error.
bool TC51Download::fail(const QString& text)
{
    m_errorMessage = text;
    m_view->showError(text);
    if (const LineResult r = m_line->setBaudRate(9600); !r)
        log(QStringLiteral("Error page: ") + r.reason);
    return false;
}

// ---------------------------------------------------------------------------------------------
// The steps

void TC51Download::begin(bool resume)
{
    log(QStringLiteral("Start executing firmware download "));
    m_state.startRun();
    m_state.DoRestore = DoRestore;
    // The settings are copied afresh for each run, so the DoVerify that takeFile() may switch off
    // in the bootloader does not stay off for the next file.
    m_bootloader->DoVerify = DoVerify;
    m_bootloader->moduleNumber = moduleNumber;
    m_saveEN = SetSaveEN;
    m_downloading = false;
    m_verified = false;
    m_portFailed = false;
    // This must be empty at the start: lineLost() stays silent when the stored message already
    // equals its own, so a text left from an earlier run would hide a new loss of the same port.
    m_errorMessage.clear();
    m_fileName.clear();
    Q_UNUSED(resume);
    m_bootloader->beginRun();
    m_bootloader->installReceiveHandler();
}

void TC51Download::takeFile(const QString& fileName, bool& resume, int& baudrate)
{
    m_fileName = fileName;
    // The test covers the whole path in any letter case. A match changes the caller's resume and
    // baudrate through the references, so run() has to call this before it uses either: the
    // handshake, the baud rate test and the compare are then all skipped.
    if (fileName.toUpper().contains(QLatin1String("TRVA_M"))) {
        m_state.binaryRecordMode = true;
        m_state.procold = false;
        resume = true;
        m_bootloader->DoVerify = false;
        baudrate = 9600;
    }
}

bool TC51Download::openLine()
{
    log(QStringLiteral("execute resume - Open COM"));
    if (const LineResult opened = m_line->openLine(); !opened) {
        log(QStringLiteral("Open COM: ") + opened.reason);
        // The message is only stored here, not sent through fail(), which would also set the baud
        // rate on a port that did not open.
        m_portFailed = true;
        // A port the system refuses this user is not "used by another application".
        m_errorMessage = portRefusedText(*m_view, m_line);
        return false;
    }
    return true;
}

bool TC51Download::handshake()
{
    m_bootloader->moduleNumber = moduleNumber;
    if (!m_bootloader->DownloadSupport())
        return lineLost() ? false : fail(said(*m_view, "c51.error.no.download.support", kNoDownloadSupportText));
    return true;
}

// Binary record mode is never tested. Otherwise the test is left out only when automaticMode and
// resume are both set; a resume without automaticMode is still tested.
bool TC51Download::needsBaudrateTest(bool resume) const { return !m_state.binaryRecordMode && !(automaticMode && resume); }

bool TC51Download::baudrateTest(int baudrate)
{
    if (m_bootloader->BaudrateTest(baudrate)) {
        m_errorMessage.clear();
        return true;
    }
    // The causes are told apart from the most basic up: the port is gone, the port reported an
    // error, and only then the device did not confirm the rate.
    if (lineLost())
        return false;
    if (!m_bootloader->portError().isEmpty()) {
        log(m_bootloader->portError());
        m_portFailed = true;
        // A port the system refuses this user is not "used by another application".
        m_errorMessage = portRefusedText(*m_view, m_line);
        return false;
    }
    m_errorMessage = said(*m_view, "c51.error.baudrate", kBaudrateFailedText);
    m_view->showBaudrateFailed();
    return false;
}

bool TC51Download::download()
{
    // The port may have been closed since (a pulled adapter); a binary-mode device is not tested.
    if (lineLost() || (!m_line->isOpen() && !openLine()))
        return false;

    // Which controller.
    Timing::pause(pauses::c51::loaderReady);
    // Leftover input is thrown away so that it cannot be taken for the answer to the processor
    // check below.
    m_line->flushInput();
    m_line->flushOutput();
    m_line->readAvailable();
    if (!m_state.binaryRecordMode) {
        m_bootloader->checkProcessor();
        if (lineLost())
            return false;
        // Both loaders answer the display record (the RD2 with its echo first); silence is no RE2
        // but a loader that is not there or not yet ready, and the run ends before anything is
        // erased.
        if (m_bootloader->firmwaredownloadDataReceived.isEmpty())
            return fail(said(*m_view, "c51.error.no.loader.answer", kNoLoaderAnswerText));
    }
    // re2Mode is read only after the check above; in binary record mode no check has run and the
    // value is the one the run already had.
    return m_state.re2Mode ? runRE2() : runRD2();
}

// Reached only after a successful download; failures that go through fail() reset the baud rate
// there. An error here is logged and leaves the result of the run as it is.
void TC51Download::end()
{
    if (const LineResult r = m_line->setBaudRate(9600); !r)
        log(QStringLiteral("End of run: ") + r.reason);
    m_line->flushInput();
    m_line->readAvailable();
}

bool TC51Download::run(const QString& fileName, bool resume, int baudrate)
{
    begin(resume);
    takeFile(fileName, resume, baudrate);
    // The destructor gives the receive handler back on every way out of run(), the early returns
    // included. It stands after begin(), which installed the handler.
    struct HandlerBack {
        TC51Download* job;
        ~HandlerBack() { job->giveHandlerBack(); }
    } handlerBack{this};
    log(QStringLiteral("Resume? ") + boolText(resume));
    // With resume the line is not opened here; download() opens it later if it is still closed.
    if (!resume && !(openLine() && handshake()))
        return false;
    if (baudrate <= 0)
        baudrate = 9600;
    if (needsBaudrateTest(resume) && !baudrateTest(baudrate))
        return false;
    const bool ok = download();
    if (ok)
        end();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The two sequences

void TC51Download::setSaveENFromName()
{
    // Only the file name counts, not its folders, and the first "VX" must start within the first
    // four characters: "abvx1.hex" has it at 2 and sets the flag, "firmvx.hex" has it at 4 and
    // does not. The flag is never cleared here, so a SetSaveEN from the caller stays in force.
    const int at = QFileInfo(m_fileName).fileName().toUpper().indexOf(QLatin1String("VX"));
    if (at >= 0 && at < 4)
        m_saveEN = true;
}

bool TC51Download::loadImage(bool re2)
{
    m_bootloader->progress->phase(QStringLiteral("load image"), 0);
    m_view->showLoadPage();
    // This has to be set before the loader runs, and setSaveENFromName() before that, or the file
    // name would have no effect on the load. The load comes before the erase, so a file that fails
    // leaves the flash untouched.
    m_state.DoSaveEN = m_saveEN;
    const bool ok = re2 ? m_loader->LoadHexFileRE2(m_fileName) : m_loader->LoadHexFile(m_fileName);
    if (!ok)
        fail(m_loader->errorText());
    return ok;
}

// The image is loaded: the download page takes over, and from here on a cancel ends the run as failed.
void TC51Download::enterDownloadPage()
{
    Timing::pause(pauses::c51::downloadPage);
    m_view->clearAnswer();
    m_view->showDownloadPage();
    m_view->memoClear();
    m_downloading = true;
}

void TC51Download::erase(const TC51Variant& variant)
{
    m_bootloader->progress->phase(QStringLiteral("erase"), 0);
    m_view->memoAdd(text("c51.memo.erasing", "erasing device"));
    // The size labels stay hidden during the erase; loadEraseAndProgram() shows them again before
    // programming.
    m_view->showSizeLabels(false);
    bool erased = false;
    if (variant.banks > 1) {
        m_bootloader->readDeviceInfoRE2();
        erased = m_bootloader->globalEraseRE2();
    } else {
        erased = m_bootloader->eraseDevice();
    }
    m_view->memoAdd(erased ? text("c51.memo.erased", "finish erasing.") : text("c51.memo.erase.failed", "Error erasing device."));
    if (variant.banks == 1)
        m_bootloader->readDeviceInfo();
}

bool TC51Download::runRD2()
{
    log(QStringLiteral("Weiter mit Prozessor RD2"));
    m_line->flushInput();
    m_line->flushOutput();
    if (!m_state.binaryRecordMode)
        m_bootloader->checkProcold();
    setSaveENFromName();

    m_bootloader->CheckFlashConfig();
    if (lineLost())
        return false;
    // The area is read while the flash still holds it. A failed read ends the run here, before the
    // erase could destroy the only copy.
    if (m_state.StartFlashConfig != TC51RunState::kNoConfigArea) {
        log(QStringLiteral("StartFlashConfig  < $FFFF"));
        m_view->statusText(text("c51.reading", "Reading..."));
        m_bootloader->progress->phase(QStringLiteral("read configuration"), 0);
        if (!m_bootloader->PerformRead())
            return lineLost() ? false : fail(said(*m_view, "c51.error.config.read", kConfigReadErrorText));
    }
    m_bootloader->Read_EN();
    Timing::pause(pauses::c51::enSettle);
    return loadEraseAndProgram(TC51Variant::rd2(), text("c51.status.erasing", "Erasing..."), text("c51.status.programming", "Programming..."));
}

bool TC51Download::runRE2()
{
    log(QStringLiteral("Weiter mit Prozessor RE2"));
    m_view->statusText(text("c51.status.downloading.re2", "Downloading RE2-Contrtoller"));
    setSaveENFromName();
    if (!m_state.binaryRecordMode) {
        log(QStringLiteral("CheckFlashConfigRE2"));
        m_view->statusText(text("c51.status.checkflashconfig.re2", "CheckFlashConfigRE2"));
        m_bootloader->CheckFlashConfigRE2();
        if (lineLost())
            return false;
        // Without a restore the area just found is forgotten, so the condition below skips both
        // the read and its checksum.
        if (!DoRestore) {
            m_state.StartFlashConfig = TC51RunState::kNoConfigArea;
            log(QStringLiteral("No Restore"));
        }
        if (m_state.StartFlashConfig < TC51RunState::kNoConfigArea) {
            log(QStringLiteral("Reading RE2"));
            m_view->statusText(text("c51.status.reading.re2", "Reading RE2"));
            m_bootloader->progress->phase(QStringLiteral("read configuration"), 0);
            if (!m_bootloader->PerformReadRE2())
                return lineLost() ? false : fail(said(*m_view, "c51.error.config.read", kConfigReadErrorText));
            m_bootloader->checkConfigChecksumRE2();
        }
    }
    if (DoRestore) {
        m_bootloader->Read_ENRE2();
        Timing::pause(pauses::c51::enSettle);
    }
    return loadEraseAndProgram(TC51Variant::re2(), text("c51.status.erasing.re2", "Erasing RE2"),
                               text("c51.status.programming.re2", "Programming RE2"));
}

// Both processors from the loaded image on: the download page, the erase (not in binary record
// mode), programming, then verifying and the finish.
bool TC51Download::loadEraseAndProgram(const TC51Variant& variant, const QString& erasing, const QString& programming)
{
    // Last exit before the erase: a lost line or an image that does not load ends the run with the
    // device unchanged.
    if (lineLost() || !loadImage(variant.banks > 1))
        return false;
    enterDownloadPage();
    if (!m_state.binaryRecordMode) {
        m_view->statusText(erasing);
        erase(variant);
        if (lineLost())
            return false;
    }
    m_view->statusText(programming);
    m_view->showSizeLabels(true);
    m_view->clearAnswer();
    return verifyAndFinish(m_bootloader->program(variant), variant);
}

// What follows programming is the same for both processors but for the bootloader's calls.
bool TC51Download::verifyAndFinish(int programmed, const TC51Variant& variant)
{
    const bool re2 = variant.banks > 1;
    if (lineLost())
        return false;
    // A cancel is not an error: its text is stored without the error display, and the receive
    // handler goes back at once. The other results are turned into a message for the processor in
    // use.
    if (programmed != TC51Bootloader::prOk) {
        if (programmed != TC51Bootloader::prCancelled)
            return fail(TC51Bootloader::programErrorText(programmed, re2));
        m_errorMessage = kCancelledText;
        giveHandlerBack();
        return false;
    }
    // The bootloader's copy of DoVerify is asked, not the member of this class, because takeFile()
    // may have switched off only the copy.
    if (m_bootloader->DoVerify) {
        m_view->statusText(re2 ? text("c51.status.verifying.re2", "Verifying RE2") : text("c51.verifying", "Verifying..."));
        if (!m_bootloader->verify(variant)) {
            if (lineLost())
                return false;
            // verify() returns false for a difference, a timeout and a cancel alike, so the cancel
            // is sorted out here before the verify error is shown.
            if (!m_view->cancelled())
                return fail(said(*m_view, "c51.error.verify", kVerifyErrorText));
            m_errorMessage = kCancelledText;
            return false;
        }
        // Set only after a compare that matched; a run without verification succeeds with this
        // still false.
        m_verified = true;
    }
    m_downloading = false;
    const bool finished = m_bootloader->finish(variant);
    // finish() has already run, so a port lost during it still makes the run fail, even if
    // finish() itself returned true.
    return !lineLost() && finished;
}
