/*
 * Puts a modal window on top of the host's firmware update engine and lends it to the core as a
 * set of hooks, registered during static initialisation. The engine does the work: button clicks
 * are passed to it, and its signals come back to fill the log, file name, percentage and Start
 * button. Showing the dialog picks a layout and calls begin() on the engine; hiding it calls
 * end(). The same dialog object can be shown repeatedly, so texts and layout are set again at each
 * show.
 */
#include <velquin/FirmwareUpdate.h>
#include <velquin/HostFunctions.h>
#include <velquin/WidgetHooks.h>

#include <QApplication>
#include <QMessageBox>

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>

namespace Velquin {

void FirmwareUpdate::registerWithCore()
{
    // This runs while the library is being loaded, possibly before a QApplication exists, so it
    // may only store callbacks and must not create widgets itself.
    WidgetHooks h;
    h.execUpdateDialog = [](HOSTfunctions& host, std::unique_ptr<QObject>& dialog) {
        // The caller's pointer owns the dialog, and later calls reuse it, still tied to the host
        // of the first call. The static_cast relies on that pointer holding nothing but a
        // FirmwareUpdate.
        if (!dialog)
            dialog = std::make_unique<FirmwareUpdate>(host);
        static_cast<FirmwareUpdate*>(dialog.get())->exec();
    };
    h.closeUpdateDialog = [](QObject* dialog) { static_cast<FirmwareUpdate*>(dialog)->reject(); };
    h.infoBox = [](const QString& title, const QString& text) { QMessageBox::information(nullptr, title, text); };
    // QApplication keeps the reference to argc, so argc and argv must outlive it. The caller
    // receives the new object as a raw pointer.
    h.makeApplication = [](int& argc, char** argv) -> QCoreApplication* { return new QApplication(argc, argv); };
    setWidgetHooks(h);
}

namespace {
// Loading the library (linked or opened by the core) lends its windows to the core.
const bool registered = (FirmwareUpdate::registerWithCore(), true);
} // namespace

// The engine is borrowed from the host, so the host must outlive the dialog. The child widgets are
// owned by the dialog as their Qt parent.
FirmwareUpdate::FirmwareUpdate(HOSTfunctions& HOST, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::MSWindowsFixedSizeDialogHint)
    , m_engine(HOST.UpdateEngine())
{
    setWindowTitle(QStringLiteral("Updater"));
    setModal(true);
    label1 = new QLabel(this);
    textBox1FirmwareDateiName = new QLineEdit(this);
    textBox1FirmwareDateiName->setReadOnly(true);
    buttonLoadFirmwareDatei = new QPushButton(this);
    label2 = new QLabel(this);
    textBoxUpdateStatus = new QPlainTextEdit(this);
    textBoxUpdateStatus->setReadOnly(true);
    textBoxUpdateStatus->setLineWrapMode(QPlainTextEdit::NoWrap);
    buttonStartUpdate = new QPushButton(this);
    // Start stays disabled until the engine emits startEnabledChanged(true).
    buttonStartUpdate->setEnabled(false);
    buttonCancelUpdate = new QPushButton(this);
    label3 = new QLabel(this);
    textBoxProzentUpdate = new QLineEdit(this);
    textBoxProzentUpdate->setReadOnly(true);
    textBoxProzentUpdate->setFrame(false);
    progressBarUpdate = new QProgressBar(this);
    progressBarUpdate->setRange(0, 100);
    progressBarUpdate->setTextVisible(false);
    button3Close = new QPushButton(this);
    showTexts();
    layoutManual();

    connect(buttonLoadFirmwareDatei, &QPushButton::clicked, this, &FirmwareUpdate::buttonLoadFirmwareDatei_Click);
    connect(buttonStartUpdate, &QPushButton::clicked, this, &FirmwareUpdate::buttonStartUpdate_Click);
    connect(buttonCancelUpdate, &QPushButton::clicked, this, &FirmwareUpdate::buttonCancelUpdate_Click);
    connect(button3Close, &QPushButton::clicked, this, &FirmwareUpdate::buttonClose_Click);

    connect(&m_engine, &FirmwareUpdateEngine::message, this, [this](const QString& text) {
        // The box keeps at most 32768 characters: the oldest go first.
        QString all = textBoxUpdateStatus->toPlainText() + QString(text).remove(QLatin1Char('\r'));
        // With 32760 characters present and 20 arriving, the total of 32780 loses its first 12,
        // which can cut a line in the middle.
        if (all.size() > 32768)
            all = all.right(32768);
        textBoxUpdateStatus->setPlainText(all);
        // setPlainText replaces the whole document and resets the view, so the newest text has to
        // be scrolled into sight again.
        textBoxUpdateStatus->verticalScrollBar()->setValue(textBoxUpdateStatus->verticalScrollBar()->maximum());
    });
    connect(&m_engine, &FirmwareUpdateEngine::displayCleared, this, [this] {
        textBox1FirmwareDateiName->clear();
        textBoxUpdateStatus->clear();
        textBoxProzentUpdate->clear();
    });
    connect(&m_engine, &FirmwareUpdateEngine::fileNameShown, textBox1FirmwareDateiName, &QLineEdit::setText);
    connect(&m_engine, &FirmwareUpdateEngine::progress, this, [this](int percent) {
        progressBarUpdate->setValue(percent);
        textBoxProzentUpdate->setText(QString::number(percent) + QLatin1Char('%'));
    });
    connect(&m_engine, &FirmwareUpdateEngine::startEnabledChanged, buttonStartUpdate, &QPushButton::setEnabled);
    connect(&m_engine, &FirmwareUpdateEngine::finished, this, [this] {
        // Only a visible dialog is accepted. accept() hides it, so hideEvent then calls end() on
        // the engine.
        if (isVisible())
            accept();
    });
}

QString FirmwareUpdate::percentText() const { return textBoxProzentUpdate->text(); }

void FirmwareUpdate::showTexts()
{
    const bool german = m_engine.language() == FirmwareUpdateEngine::Language::German;
    const auto say = [german](const char* english, const char* deutsch) {
        return QString::fromUtf8(german ? deutsch : english);
    };
    label1->setText(say("Firmware file name:", "Firmware Dateiname:"));
    buttonLoadFirmwareDatei->setText(say("Load file", "Datei laden"));
    label2->setText(say("Current action:", "aktuelle Aktion:"));
    buttonStartUpdate->setText(say("Start Update", "Start Update"));
    buttonCancelUpdate->setText(say("Cancel", "Abbruch"));
    label3->setText(say("Progress:", "Fortschritt:"));
    button3Close->setText(say("Close", "Schließen"));
    // No layout manager sizes these labels and layoutManual only moves them, so each must be
    // fitted to its text after a language change.
    for (QLabel* l : {label1, label2, label3})
        l->adjustSize();
}

void FirmwareUpdate::layoutManual()
{
    // The log, label3, the percentage and the bar are not listed because both layouts show them.
    // This list must match the one in layoutAutomatic, or a widget hidden there would stay hidden
    // here.
    for (QWidget* w : std::initializer_list<QWidget*>{label1, label2, textBox1FirmwareDateiName, buttonLoadFirmwareDatei,
                                                      buttonStartUpdate, buttonCancelUpdate, button3Close})
        w->setVisible(true);
    label1->move(19, 22);
    textBox1FirmwareDateiName->setGeometry(21, 43, 413, 20);
    buttonLoadFirmwareDatei->setGeometry(471, 37, 114, 31);
    label2->move(18, 74);
    textBoxUpdateStatus->setGeometry(21, 95, 413, 96);
    textBoxUpdateStatus->setFrameShape(QFrame::StyledPanel);
    buttonStartUpdate->setGeometry(471, 95, 114, 31);
    buttonCancelUpdate->setGeometry(472, 151, 114, 31);
    label3->move(19, 203);
    textBoxProzentUpdate->setGeometry(81, 203, 40, 13);
    progressBarUpdate->setGeometry(20, 224, 414, 20);
    button3Close->setGeometry(470, 220, 114, 31);
    setFixedSize(624, 286);
}

// Leaves only the log and progress, moved up into the freed space: the log goes from y 95 to 21
// and the window shrinks from 624x286 to 460x190.
void FirmwareUpdate::layoutAutomatic()
{
    for (QWidget* w : std::initializer_list<QWidget*>{label1, label2, textBox1FirmwareDateiName, buttonLoadFirmwareDatei,
                                                      buttonStartUpdate, buttonCancelUpdate, button3Close})
        w->setVisible(false);
    textBoxUpdateStatus->setGeometry(21, 21, 413, 96);
    textBoxUpdateStatus->setFrameShape(QFrame::NoFrame);
    textBoxProzentUpdate->setGeometry(81, 129, 40, 13);
    label3->move(19, 129);
    progressBarUpdate->setGeometry(20, 149, 414, 20);
    setFixedSize(460, 190);
}

void FirmwareUpdate::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    MenueFirmwareUpdate_VisibleChanged();
}

void FirmwareUpdate::hideEvent(QHideEvent* event)
{
    // Accepting, rejecting and closing all hide the dialog, so this one place ends the engine's
    // session for each of them.
    m_engine.end();
    QDialog::hideEvent(event);
}

void FirmwareUpdate::MenueFirmwareUpdate_VisibleChanged()
{
    showTexts();   // the program may have chosen another language since
    // Mode 1 selects the layout without buttons; every other value gets the manual one.
    if (m_engine.firmwareMenueMode() == 1)
        layoutAutomatic();
    else
        layoutManual();
    // The bar is reset before begin(), so progress reported from within begin() is not
    // overwritten.
    progressBarUpdate->setValue(0);
    m_engine.begin();
}

void FirmwareUpdate::buttonLoadFirmwareDatei_Click()
{
    const QString path = QFileDialog::getOpenFileName(this, QString(), QDir::currentPath(),
                                                      QStringLiteral("Firmware Update files (*.fdat)"));
    // Cancelling the file dialog gives an empty path, and the engine then keeps its state.
    if (!path.isEmpty())
        m_engine.LoadFirmwareDatei(path);
}

void FirmwareUpdate::buttonStartUpdate_Click() { m_engine.start(); }
void FirmwareUpdate::buttonCancelUpdate_Click() { m_engine.cancel(); }
// close() on a visible QDialog goes through reject(), so it also reaches hideEvent and end().
void FirmwareUpdate::buttonClose_Click() { close(); }

} // namespace Velquin
