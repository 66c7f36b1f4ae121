#pragma once

#include <velquin/Export.h>
#include <velquin/HostConst.h>

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace Velquin {

class HOSTfunctions;

// The master's firmware update as a step machine without widgets. It reads a .fdat file, brings
// the master into its update function, sends the image as flash-write commands of 200 bytes,
// restarts the master and initialises the new firmware. It has no timer of its own: while it is
// active, every HOSTfunctions::DataExchange runs one step (UpdateTimerTick); its time-outs are
// times on the connection's clock, whatever the caller's tick. Its messages are English or German
// (setLanguage).
class VELQUIN_EXPORT FirmwareUpdateEngine : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint32_t MaxLines = 1000;
    static constexpr std::uint32_t LineBytes = 200;

    explicit FirmwareUpdateEngine(HOSTfunctions& host, QObject* parent = nullptr);

    void SetFirmwareDateiName(const QString& name) { sFirmwareDateiName = name; }
    QString firmwareDateiName() const { return sFirmwareDateiName; }
    void SetFirmwareMenueMode(std::uint32_t mode) { uiFirmwareMenueMode = mode; }
    std::uint32_t firmwareMenueMode() const { return uiFirmwareMenueMode; }
    std::int32_t GetFirmwareReturnCode() const { return iFirmwareReturnCode; }

    // Reads the file into a fresh image; a FIRM_UPDATE_* value that also becomes the return code.
    // A file that is not 3 header lines and 1 to 1000 lines of exactly 400 hex digits drops the
    // old image and gives FIRM_UPDATE_ERROR_DATEN.
    std::int32_t LoadFirmwareDatei(const QString& path);
    bool imageLoaded() const { return uiUpdateZeilenAnz > 0; }
    std::uint32_t lineCount() const { return uiUpdateZeilenAnz; }
    const std::vector<std::uint8_t>& image() const { return ucUpdateFlashDaten; }

    // What showing the update resets: step 0, display cleared. In automatic mode it then loads
    // the caller's file and, when that worked, starts at once.
    void begin();
    // "Start Update" (only in step 0 with an image) and "Abbruch" (not in step 0).
    void start();
    void cancel();
    // The update is no longer shown: ticks stop, and a run that was started and did not reach its
    // end counts as failed.
    void end();

    bool isActive() const { return m_active; }
    std::uint8_t step() const { return ucUpdateStep; }
    bool startEnabled() const { return m_startEnabled; }
    // Whether the automatic run has come to its end (the dialog closes).
    bool closeRequested() const { return m_closeRequested; }

    // The language of the progress messages (and of the dialog's texts). System: German when the
    // user's locale for messages (LC_ALL, LC_MESSAGES, LANG, else QLocale::system()) is German,
    // English for any other.
    enum class Language { System, English, German };
    void setLanguage(Language language) { m_language = language; }
    // The language in use: English or German, never System.
    Language language() const;
    static Language systemLanguage();
    // The progress messages; text() gives one in the language in use.
    enum class Msg {
        NoFile, CannotOpen, Reading, ReadError, Ok, Activating, Cancelled, Error, Timeout, NoAnswer,
        StatusAtLine, Status, LineLost, Refused, Starting, Restarting, Initializing, Done, Dot, NoApplication,
    };
    QString text(Msg m) const;
    // One in the language given (a program that says something of the update before it runs).
    static QString textIn(Language language, Msg m);

    void UpdateTimerTick();
    // The clock (milliseconds, monotonic) the time-outs count by; the connection hands in its own.
    // Each time-out of the sequence is its number of 10 ms units, whatever the caller's tick.
    void setClock(std::function<std::int64_t()> clock) { m_clock = std::move(clock); }
    static constexpr std::int64_t TimerUnitMs = 10;
    // Why the last run or load failed, in English (empty after a success).
    QString lastErrorText() const { return m_lastErrorText; }
    // Ticks run so far; an automatic run that sees none for StallMs is given up.
    std::uint64_t ticks() const { return m_ticks; }
    static constexpr int StallMs = 5000;

signals:
    void message(const QString& text);           // appended to the progress messages
    void displayCleared();
    void fileNameShown(const QString& path);
    void progress(int percent);
    void startEnabledChanged(bool enabled);
    void finished(std::int32_t result);          // an automatic run came to its end (step 0 or 17)

private:
    void append(Msg m) { emit message(text(m)); }
    void append(const QString& text) { emit message(text); }
    // Shows `shown` (in the language in use) and keeps `english` as lastErrorText().
    void fail(const QString& shown, const QString& english);
    void fail(std::initializer_list<Msg> parts);
    void setStartEnabled(bool on);
    bool command(std::uint8_t cmd, std::uint8_t d0, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3);
    bool statusReceived();
    std::uint8_t status() const;
    void clearStatus();
    void timeout();
    // One tick of the step machine, and the steps it runs.
    void runStep();
    void closeWhenAutomatic();
    struct StepCommand;
    static const StepCommand& stepCommand(std::uint8_t step);
    bool sendListed(const StepCommand& c);
    void sendStepCommand(std::uint8_t next);
    void awaitUpdateFunction();
    void awaitUnlock();
    void sendLine();
    void awaitLineWritten();
    void awaitRestart();
    void initialiseAfterStatus();
    void awaitReset();
    void stepTo(std::uint8_t step) { ucUpdateStep = step; }
    void arm(std::uint32_t units);
    std::int64_t now() const;
    bool resendDue();

    HOSTfunctions& HOST;
    QString sFirmwareDateiName;
    std::uint32_t uiFirmwareMenueMode = 0;
    std::int32_t iFirmwareReturnCode = HOSTconst::FIRM_UPDATE_OK;
    std::vector<std::uint8_t> ucUpdateFlashDaten;
    std::uint8_t ucDatenZeile[LineBytes] = {};
    std::uint32_t uiUpdateZeilenAnz = 0;
    std::uint32_t uiUpdateAktZeile = 0;
    std::uint32_t ulUpdateDatenZeiger = 0;
    std::uint8_t ucUpdateStep = 0;
    std::uint32_t uiUpdateTimer = 0;
    std::uint8_t ucUpdateTry = 0;
    std::uint32_t m_sendFailures = 0;
    bool m_pendingCommand = false;   // steps 13-15: the status came, the command still has to go
    std::function<std::int64_t()> m_clock;
    std::int64_t m_deadline = 0;
    std::int64_t m_lastResend = 0;
    bool m_wasConnected = false;
    QString m_lastErrorText;
    Language m_language = Language::System;
    std::uint64_t m_ticks = 0;
    bool m_active = false;
    bool m_started = false;        // a run began and has not reached step 0 or 17 yet
    bool m_startEnabled = false;
    bool m_closeRequested = false;
};

} // namespace Velquin
