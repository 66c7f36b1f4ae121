/*
 * Runs the window that unpacks a load file, serves its contents over TFTP and has a shell session
 * make the device fetch them. Start unpacks the archive and brings the server up without a device;
 * a typed address then leads to connectDevice, while boot mode waits for deviceFound from the
 * scan. Both paths activate the server again with the device's address before the session
 * connects. Failures on these paths go to the session's failRun, and its sessionEnded signal is
 * passed on as downloadEnded. The flag closedownloading keeps the window open during a scan, and
 * FormActivate does the one-time setup, which handOver forces before it presses Start.
 */
#include "methods/ethernet/Tnimbo_down2.h"

#include "core/LogSink.h"
#include "core/MessageBox.h"
#include "core/WindowPlacement.h"
#include "core/LanguageSelect.h"
#include "methods/ethernet/CiShellArchive.h"
#include "methods/ethernet/DeviceScanControl.h"
#include "methods/ethernet/IcmpPing.h"
#include "platform/PrivateTemp.h"
#include "platform/QvtError.h"
#include "platform/RegistryStore.h"
#include "tftp/TftpServer.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>

namespace {

const QString kKey = QString::fromLatin1(RegistryStore::kProgramKey);
// Built from kKey, so it must stay below it: constants of one source file are initialised in the
// order they are written.
const QString kSection = kKey + QStringLiteral("\\NIMBO_CI_SET");
const WindowPlace kPlace = WindowPlacement::methodWindowPlace(QStringLiteral("NimboCiDown"), QStringLiteral("NIMBO_CI_SET"));
const QString kSelection = QStringLiteral("Download Selection");

// The view's colours: device and program failures in braces red, successes in quotes green and
// bold, and the words of the download's steps as keywords.
class ViewHighlighter : public QSyntaxHighlighter {
public:
    explicit ViewHighlighter(QTextDocument* doc) : QSyntaxHighlighter(doc)
    {
        m_error.setForeground(Qt::red);
        m_success.setForeground(QColor(0, 128, 0));
        m_success.setFontWeight(QFont::Bold);
        m_keyword.setForeground(QColor(0, 0, 128));
        m_keyword.setFontWeight(QFont::Bold);
    }

protected:
    // Runs once per line of the view and carries no state to the next, so a quote or brace cannot
    // colour beyond its own line. The three passes overlap on purpose in a fixed order: a later
    // setFormat replaces an earlier one, so a keyword inside quotes ends up green and anything
    // inside braces ends up red.
    void highlightBlock(const QString& text) override
    {
        static const QRegularExpression keywords(QStringLiteral("\\b(DOWNLOAD|NEXIL|SCANNING_DEVICE|START)\\b"),
                                                 QRegularExpression::CaseInsensitiveOption);
        for (auto it = keywords.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), m_keyword);
        }
        static const QRegularExpression quotedText(QStringLiteral("\"[^\"]*\"|'[^']*'"));
        for (auto it = quotedText.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), m_success);
        }
        // The closing brace is optional, so a message that was split over several lines still has
        // its first line coloured from the opening brace to the end.
        static const QRegularExpression braces(QStringLiteral("\\{[^}]*\\}?"));
        for (auto it = braces.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), m_error);
        }
    }

private:
    QTextCharFormat m_error, m_success, m_keyword;
};

} // namespace

// The session receives this form twice, as parent and as the view it writes to. A null registry or
// capture library falls back to the shared instance, which lets a caller supply its own.
Tnimbo_down2::Tnimbo_down2(QWidget* parent, RegistryStore* registry, const PcapLibrary* captureLibrary)
    : QWidget(parent, Qt::Window),
      EditIpAdress(new QLineEdit(QStringLiteral("127.0.0.1"), this)),
      CheckBox1(new QCheckBox(QStringLiteral("Bootmode"), this)),
      Button1(new QPushButton(QStringLiteral("Start"), this)),
      Button3(new QPushButton(QStringLiteral("Ping"), this)),
      Button2(new QPushButton(QStringLiteral("Close"), this)),
      ButtonResetNetworkSettings(new QPushButton(QStringLiteral("Reset network settings"), this)),
      Memo1(new QPlainTextEdit(this)),
      actSnapToMain(new QAction(QStringLiteral("Snap to main window"), this)),
      actSetLoglevel(new QAction(QStringLiteral("Debug output on"), this)),
      actClearView(new QAction(QStringLiteral("Cleaer view"), this)),
      m_reg(registry ? registry : &RegistryStore::shared()),
      IdTrivialFTPServer1(std::make_unique<TftpServer>()),
      m_session(new CiShellSession(this, this)),
      m_scan(new DeviceScanControl(captureLibrary ? *captureLibrary : PcapLibrary::instance(), this))
{
    setWindowTitle(QStringLiteral("Load file download (Ethernet)"));
    setObjectName(QStringLiteral("nimbo_down2"));
    resize(WindowPlacement::kMethodSideWidth, 480);
    EditIpAdress->setToolTip(QStringLiteral("IP address of device in configmode (as configured in tessaline)"));
    CheckBox1->setToolTip(QStringLiteral("Select if device is in boot-mode, IP adress is irrelevat if checked"));
    Memo1->setReadOnly(true);
    Memo1->setFont(QFont(QStringLiteral("Courier New")));
    Memo1->setContextMenuPolicy(Qt::ActionsContextMenu);
    // The read-only view usually has the focus during a run, so its key presses are watched in
    // eventFilter to catch Escape.
    Memo1->installEventFilter(this);
    new ViewHighlighter(Memo1->document());
    actSetLoglevel->setCheckable(true);
    actSetLoglevel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    actSetLoglevel->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    Memo1->addActions({actSnapToMain, actSetLoglevel, actClearView});
    // Both controls stay hidden until FormActivate asks the productionMode hook, which can only be
    // set once the form exists.
    ButtonResetNetworkSettings->setVisible(false);
    actSetLoglevel->setVisible(false);

    auto* grid = new QGridLayout(this);
    grid->addWidget(EditIpAdress, 0, 0, 1, 2);
    grid->addWidget(CheckBox1, 0, 2);
    grid->addWidget(ButtonResetNetworkSettings, 0, 3);
    grid->addWidget(Memo1, 1, 0, 1, 4);
    grid->addWidget(Button1, 2, 0);
    grid->addWidget(Button3, 2, 1);
    grid->addWidget(Button2, 2, 3);
    grid->setRowStretch(1, 1);

    connect(Button1, &QPushButton::clicked, this, &Tnimbo_down2::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &Tnimbo_down2::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &Tnimbo_down2::Button3Click);
    connect(CheckBox1, &QCheckBox::clicked, this, &Tnimbo_down2::CheckBox1Click);
    connect(EditIpAdress, &QLineEdit::editingFinished, this, &Tnimbo_down2::EditIpAdressExit);
    connect(ButtonResetNetworkSettings, &QPushButton::clicked, this, &Tnimbo_down2::ButtonResetNetworkSettingsClick);
    connect(actSnapToMain, &QAction::triggered, this, &Tnimbo_down2::actSnapToMainExecute);
    connect(actSetLoglevel, &QAction::triggered, this, &Tnimbo_down2::actSetLoglevelExecute);
    connect(actClearView, &QAction::triggered, this, &Tnimbo_down2::actClearViewExecute);

    m_session->connectFileServer(IdTrivialFTPServer1.get());
    // Wrapped in a lambda so that the hook is looked up at each call; copying it here would
    // capture it while it is still empty.
    m_scan->productionMode = [this] { return productionMode && productionMode(); };
    m_scan->setSettings(m_reg);
    connect(m_scan, &DeviceScanControl::logLine, this, [this](const QString& text, int level) { showLine(text, level); });
    connect(m_scan, &DeviceScanControl::progressMark, this, &Tnimbo_down2::showProgressMark);
    connect(m_scan, &DeviceScanControl::deviceFound, this, &Tnimbo_down2::deviceFound);
    connect(m_scan, &DeviceScanControl::scanEnded, this, &Tnimbo_down2::deviceScanEnded);
    connect(m_session, &CiShellSession::restartCommanded, this, &Tnimbo_down2::deviceRestarting);
    // The window may close again before downloadEnded goes out, so a receiver of that signal can
    // close it at once.
    connect(m_session, &CiShellSession::sessionEnded, this, [this](bool restarted) {
        closedownloading = true;
        emit downloadEnded(restarted);
    });

    // FormCreate
    RestoreWindowPos(parent);
}

Tnimbo_down2::~Tnimbo_down2()
{
    IdTrivialFTPServer1->stop();
}

QString Tnimbo_down2::address() const { return EditIpAdress->text().trimmed(); }
void Tnimbo_down2::setAddress(const QString& address) { EditIpAdress->setText(address); }
bool Tnimbo_down2::bootmode() const { return CheckBox1->isChecked(); }
void Tnimbo_down2::setBootmode(bool on) { CheckBox1->setChecked(on); }

// Changes a copy of the session's current settings and hands it back, so values not read here keep
// what the session had. An unusable registry value falls back to the default: a "ShellPort" of 0
// or 70000 gives 23, and a "RestartLimit" of -5 gives 120.
void Tnimbo_down2::readSessionSettings()
{
    const auto port = [this](const char* name, quint16 def) {
        const qint32 v = m_reg->readInteger(kSection, QString::fromLatin1(name), def);
        return v > 0 && v <= 65535 ? quint16(v) : def;
    };
    CiShellSettings s = m_session->settings();
    s.shellPort = port("ShellPort", 23);
    const qint32 limit = m_reg->readInteger(kSection, QStringLiteral("RestartLimit"), 120);
    s.restartLimitS = limit > 0 ? limit : 120;
    m_session->setSettings(s);
    m_tftpPort = port("TftpPort", 69);
    m_tftpAnyPeer = m_reg->readInteger(kSection, QStringLiteral("TftpAnyPeer"), 0) != 0;
}

// Called up to twice in a run: first without a device, to find out early whether the server can
// start, then with the device's address to set the peer. The settings are read again on each call,
// so a changed registry value counts from the next one. On failure the reason is logged plain and
// returned in braces, which the view colours red.
bool Tnimbo_down2::activateServer(QString* errorText, const QString& device, const QString& adapterIp)
{
    readSessionSettings();
    TftpServer::Options o;
    o.port = m_tftpPort;
    o.peer = QHostAddress(device);
    o.anyPeer = m_tftpAnyPeer;
    // Without a device there is nothing to choose a listening address by, so a running server
    // keeps the one it has. In the other cases the address is worked out from the peer and the
    // adapter.
    o.address = device.isEmpty() && IdTrivialFTPServer1->isRunning() ? IdTrivialFTPServer1->address()
                                                                     : TftpServer::listenAddressToward(o.peer, QHostAddress(adapterIp));
    QString error;
    if (!IdTrivialFTPServer1->serve(o, &error)) {
        LogSink::withTime(error);
        if (errorText)
            *errorText = QLatin1Char('{') + error + QLatin1Char('}');
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// The view

void Tnimbo_down2::showLine(const QString& text, int level)
{
    if (logLevel() < level)
        return;
    if (text.isEmpty()) {
        Memo1->appendPlainText(QString());
    } else {
        QString t = text;
        t.remove(QLatin1Char('\r'));
        for (const QString& piece : t.split(QLatin1Char('\n')))
            Memo1->appendPlainText(piece.trimmed());
    }
    Memo1->moveCursor(QTextCursor::End);
}

// Draws progress as a growing row of degree signs in the last line. If that line holds other text,
// a new row is begun below it.
void Tnimbo_down2::showProgressMark()
{
    const QTextBlock last = Memo1->document()->lastBlock();
    const QString line = last.text();
    if (line.startsWith(QChar(0x00B0))) {
        QTextCursor c(last);
        c.movePosition(QTextCursor::EndOfBlock);
        if (line.size() < 80) {
            c.insertText(QString(QChar(0x00B0)));
        } else {
            // At 80 marks the whole row is selected and insertText replaces the selection, so the
            // row goes from 80 marks back to 1 and the view does not grow during a long wait.
            c.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
            c.insertText(QString(QChar(0x00B0)));
        }
    } else {
        Memo1->appendPlainText(QString(QChar(0x00B0)));
    }
    Memo1->moveCursor(QTextCursor::End);
}

// Called by the session through the view interface to give the form back to the user. Ping stays
// off in boot mode, where there is no address to send it to.
void Tnimbo_down2::enableControls()
{
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    Button3->setEnabled(!bootmode());
    closedownloading = true;
}

void Tnimbo_down2::setCloseEnabled(bool on) { Button2->setEnabled(on); }

// ---------------------------------------------------------------------------------------------------
// Start

void Tnimbo_down2::handOver(const QString& file, bool runNow, bool automatic)
{
    firmwarefilename = file;
    if (mainWindow && !isVisible())
        move(mainWindow->x() + 30, mainWindow->y() + 100);
    if (!runNow) {
        show();
        return;
    }
    // Must be set before the form is shown, because FormActivate reads it to decide whether to ask
    // for an address.
    autoStart = automatic;
    // setChecked does not emit clicked, so CheckBox1Click does not run here; when the form was
    // hidden, showEvent sets the buttons to match the new mode.
    setBootmode(address().isEmpty());
    show();
    // The window system may deliver the activation later or not at all. Doing the setup now makes
    // sure it comes before Start; firststart then stops the later event from repeating it.
    if (firststart)
        FormActivate();
    // click() has no effect on a disabled button, so Start is not entered again while Button1 is
    // still disabled by a run.
    Button1->click();
}

// Works through temporary folder, unpacking, server and device in that order, and a step that
// fails calls failRun and returns, so later steps can rely on the earlier ones. In configuration
// mode it ends with connectDevice. In boot mode it returns while the scan is still going, and the
// run continues in deviceFound or deviceScanEnded.
void Tnimbo_down2::Button1Click()
{
    Memo1->clear();
    Memo1->setFocus();
    Button1->setEnabled(false);
    Button3->setEnabled(false);
    m_session->beginRun();
    m_session->filesToLoad.clear();
    showLine(QStringLiteral("Start download"), 0);

    // Normally set by FormActivate; it is still empty if the temporary folder could not be had
    // then, so the attempt is repeated here, this time ending the run on failure.
    if (zipOutPath.isEmpty()) {
        try {
            zipOutPath = QDir(privateTempDir()).filePath(QStringLiteral("QVT/zout"));
        } catch (const EQvtError& e) {
            m_session->failRun(QLatin1Char('{') + e.text() + QLatin1Char('}'));
            return;
        }
    }
    if (!QDir(zipOutPath).exists())
        showLine(QStringLiteral("Preapring files ... "), 0);
    showLine(QStringLiteral("Start download ") + TFTPPath, 0);
    TFTPPath = zipOutPath;

    const CiShellFiles files = unpackLoadFile(firmwarefilename, zipOutPath);
    if (!files.ok) {
        // Nothing of this archive may be served, nor anything left from an earlier one.
        IdTrivialFTPServer1->setFolder(QString());
        // The message box is left out where nobody may be there to answer it, and for errors that
        // begin with "Error in zip-file". In those cases the text still reaches failRun.
        if (!autoStart && !MessageBox::nonInteractive() && !files.error.startsWith(QLatin1String("Error in zip-file")))
            MessageBox::warning(this, windowTitle(), files.error);
        m_session->failRun(files.error);
        return;
    }
    m_session->setFiles(zipOutPath, files.files);
    QString serverError;
    // No device is named yet, as its address may still have to come from the scan. The peer is set
    // by the second call, in connectDevice or deviceFound.
    const bool serverUp = activateServer(&serverError);
    showLine(QStringLiteral("ftp server acitive: ") + (serverUp ? QStringLiteral("true") : QStringLiteral("false")), 10);
    if (!serverUp) {
        m_session->failRun(serverError);
        return;
    }
    // The folder is published only once the server is up, and together with the list of unpacked
    // files, so that other content of the folder is not offered.
    IdTrivialFTPServer1->setFolder(zipOutPath, files.files);
    showLine(QStringLiteral("Uploading the following files from ") + zipOutPath, 0);
    for (const QString& f : files.files)
        showLine(f, 0);
    showLine(QString(), 0);
    showLine(QStringLiteral("Weiter download "), 0);

    if (!bootmode()) {
        connectDevice();
        return;
    }
    // An address left from an earlier run means nothing in boot mode; the field is filled again by
    // deviceFound.
    setAddress(QString());
    if (productionMode && productionMode()) {
        QString addr, adapterIp;
        // In production mode a device already known replaces the scan, and the run goes on exactly
        // as if the scan had just found it.
        if (m_scan->reuseStoredDevice(addr, adapterIp)) {
            deviceFound(addr, adapterIp);
            return;
        }
        setAddress(QString());
    }
    showLine(QStringLiteral("\"Press ESC to abort device scan\""), 0);
    showLine(QStringLiteral("Scanning_device"), 0);
    // Both flags are set before startScan. Were a scan signal to arrive during that call, setting
    // them afterwards would undo its reset and leave the window unable to close.
    closedownloading = false;
    m_scanning = true;
    Button2->setEnabled(false);
    if (!m_scan->startScan(autoStart)) {
        m_scanning = false;
        closedownloading = true;
        m_session->failRun(QStringLiteral("{No device found}"));
    }
}

// Reached from the scan's signal and directly from Start for a stored device. The flags are reset
// first, so the window can be closed even if the server step below fails.
void Tnimbo_down2::deviceFound(const QString& address, const QString& adapterIp)
{
    m_scanning = false;
    closedownloading = true;
    setAddress(address);
    m_session->adapterip = adapterIp;
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    QString serverError;
    // Must come before the session connects: from then on the device may be told to fetch files,
    // and the server has to know it as its peer and listen on an address it can reach.
    if (!activateServer(&serverError, address, adapterIp)) {
        m_session->failRun(serverError);
        return;
    }
    m_session->connectDevice(address);
}

void Tnimbo_down2::deviceScanEnded(const QString& text)
{
    m_scanning = false;
    closedownloading = true;
    m_session->failRun(text);
}

// Start of the session for a typed address. If the address is not valid, the adapter is empty and
// the server step is skipped, but the address is still handed to the session, which has to deal
// with it.
void Tnimbo_down2::connectDevice()
{
    m_session->adapterip = chooseAdapter(false);
    QString serverError;
    if (CiShellSession::validAddress(address()) && !activateServer(&serverError, address(), m_session->adapterip)) {
        m_session->failRun(serverError);
        return;
    }
    m_session->connectDevice(address());
}

// An empty result means either an invalid address or no matching adapter, and callers go on in
// both cases. The message box is wanted only when the user has just edited the address; elsewhere
// the level 5 line is enough.
QString Tnimbo_down2::chooseAdapter(bool tellUser)
{
    if (!CiShellSession::validAddress(address()))
        return {};
    const QString ip = m_scan->chooseAdapterFor(address());
    if (ip.isEmpty()) {
        // A device behind a router, or on loopback: the shell connection shows which of our
        // addresses reaches it, so the download goes on without an adapter of its network.
        showLine(QStringLiteral("No network found for IP adress."), 5);
        if (tellUser)
            MessageBox::warning(this, kSelection, QStringLiteral("No network found for IP adress."));
    } else {
        showLine(QStringLiteral("Adapter address ") + ip, 5);
    }
    return ip;
}

// Hides QObject::tr within this class, so keys are looked up through the language object. Without
// one the key itself is shown.
QString Tnimbo_down2::tr(const QString& key) const { return language ? language->translate(key) : key; }

// ---------------------------------------------------------------------------------------------------
// Buttons

void Tnimbo_down2::Button3Click()
{
    if (!CiShellSession::validAddress(address())) {
        MessageBox::warning(this, windowTitle(), QStringLiteral("No valid IP address"));
        return;
    }
    showLine(QStringLiteral("Ping sent ..."), 0);
    Button3->setEnabled(false);
    QString reply;
    try {
        reply = icmpPing(address(), m_session->pn, 2000, TPingErrorTexts::shellSession());
    } catch (const EQvtError& e) {
        // The error text takes the place of the reply, so a failed ping and a negative answer go
        // through the same check below.
        reply = e.text().trimmed();
    }
    showLine(QStringLiteral("Ping reply: ") + reply, 5);
    // The verdict depends on the words "Antwort in" in the reply. If the reply texts are reworded
    // or translated, this check has to change with them, or a device that answers is reported as
    // not ok.
    showLine(reply.contains(QLatin1String("Antwort in")) ? QStringLiteral("\"Device ok\"") : QStringLiteral("{Device not ok}"), 0);
    // Counted up after a failed ping too, so the next request has its own sequence number;
    // showEvent starts again at 1.
    ++m_session->pn;
    Button3->setEnabled(true);
}

void Tnimbo_down2::Button2Click() { close(); }

void Tnimbo_down2::CheckBox1Click()
{
    Button1->setEnabled(true);
    Button3->setEnabled(!bootmode());
    if (bootmode())
        EditIpAdress->setFocus();
}

// Runs on Return and when the field loses the focus. In boot mode the typed address is not used,
// so it is not checked either.
void Tnimbo_down2::EditIpAdressExit()
{
    Button1->setEnabled(true);
    if (bootmode())
        return;
    if (CiShellSession::validAddress(address())) {
        chooseAdapter(true);
    } else {
        MessageBox::warning(this, kSelection, QStringLiteral("No valid IP adress."));
    }
}

void Tnimbo_down2::ButtonResetNetworkSettingsClick()
{
    if (resetNetworkSettings)
        resetNetworkSettings();
    MessageBox::information(this, QStringLiteral("Reset"), QStringLiteral("Networksettings reseted."));
}

void Tnimbo_down2::actSnapToMainExecute() { WindowPlacement::placeBeside(this, mainWindow, kPlace.sideWidth); }

void Tnimbo_down2::actSetLoglevelExecute()
{
    // The action has already toggled when triggered arrives, so isChecked gives the new state.
    // Level 5 brings the ping replies and adapter lines into the view; the server line of level 10
    // stays out.
    if (setLogLevel)
        setLogLevel(actSetLoglevel->isChecked() ? 5 : 0);
}

void Tnimbo_down2::actClearViewExecute() { Memo1->clear(); }

// ---------------------------------------------------------------------------------------------------
// Form events

void Tnimbo_down2::showEvent(QShowEvent* e)
{
    // FormShow
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    Button3->setEnabled(!bootmode());
    m_session->pn = 1;
    Memo1->clear();
    QWidget::showEvent(e);
}

void Tnimbo_down2::changeEvent(QEvent* e)
{
    // ActivationChange is sent when a window gains and when it loses activation, hence the
    // isActiveWindow test.
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && firststart)
        FormActivate();
    QWidget::changeEvent(e);
}

// The first activation: the server starts, the view takes the focus, and the form says what the
// user has to do.
void Tnimbo_down2::FormActivate()
{
    if (!firststart)
        return;
    // Cleared before anything else, because the message boxes below take the activation away and
    // give it back, and changeEvent would otherwise enter this method again.
    firststart = false;
    QString serverError;
    // A failure is only shown here and does not stop the setup, since Start calls activateServer
    // again.
    if (!activateServer(&serverError))
        showLine(serverError, 0);
    Memo1->setFocus();
    if (setLogLevel)
        setLogLevel(0);
    try {
        zipOutPath = QDir(privateTempDir()).filePath(QStringLiteral("QVT/zout"));
    } catch (const EQvtError& e) {
        showLine(QLatin1Char('{') + e.text() + QLatin1Char('}'), 0);
    }
    // The packet library: only the boot mode's scan needs it, so without it the configuration mode
    // still works.
    const QString problem = m_scan->checkLibrary();
    if (!problem.isEmpty()) {
        MessageBox::warning(this, tr(QStringLiteral("ts_Error")), tr(problem));
        LogSink::withTime(tr(problem));
        showLine(tr(QStringLiteral("ts_missing_pcap")), 0);
        // The help page says how to install the library and let the program capture.
        if (showHelpTopic)
            showHelpTopic(tr(QStringLiteral("help.packet_dll")));
    }
    const bool production = productionMode && productionMode();
    ButtonResetNetworkSettings->setVisible(production);
    actSetLoglevel->setVisible(production);
    if (!bootmode()) {
        if (!address().isEmpty()) {
            chooseAdapter(false);
        } else if (!autoStart) {
            MessageBox::warning(this, kSelection,
                                QStringLiteral("If the device is running in Config Mode\n\renter IP-Address and push Startbutton\n\r") +
                                    QStringLiteral("If the device is running in Bootmode set Bootmode") + QStringLiteral("\n\r") +
                                    QStringLiteral("and push Startbutton"));
        }
    }
    if (portToMain)
        portToMain();
    closedownloading = true;
}

// Closing is refused while closedownloading is false, which also covers the title bar, where
// disabling the Close button has no effect.
void Tnimbo_down2::closeEvent(QCloseEvent* e)
{
    // FormCloseQuery: not while the network scan runs.
    if (!closedownloading) {
        e->ignore();
        return;
    }
    // FormClose: a session does not go on behind a closed window.
    if (m_session->runActive())
        m_session->cancel();
    IdTrivialFTPServer1->setFolder(QString());
    IdTrivialFTPServer1->stop();
    SaveWindowPos();
    m_session->deleteTempFiles();
    QWidget::closeEvent(e);
    emit closed();
}

void Tnimbo_down2::keyPressEvent(QKeyEvent* e)
{
    // Escape counts only while a boot mode scan runs; at other times it gets the normal handling.
    if (e->key() == Qt::Key_Escape && bootmode() && m_scanning) {
        m_scan->abort();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool Tnimbo_down2::eventFilter(QObject* watched, QEvent* e)
{
    // The view receives its key presses before the form does, so Escape has to be caught here when
    // the view has the focus. Returning true keeps the key from the view; other events pass
    // through unchanged.
    if (watched == Memo1 && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Escape && bootmode() && m_scanning) {
            m_scan->abort();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

// ---------------------------------------------------------------------------------------------------
// Placement

void Tnimbo_down2::SaveWindowPos() { WindowPlacement::store(*m_reg, this, kPlace); }

void Tnimbo_down2::RestoreWindowPos(const QWidget* main)
{
    // A null argument keeps the main window known so far, so a later call without one can still
    // place the form beside it.
    if (main)
        mainWindow = main;
    WindowPlacement::restoreOrBeside(*m_reg, this, kPlace, mainWindow);
}
