#pragma once

#include "methods/tps/TpsUpdateEngine.h"

#include <QWidget>

class QPlainTextEdit;
class QTimer;
class TOptions;

// The TPS update's form: created once at program start and never shown by the program itself; it
// keeps the transcript of the exchange in its memo. The exchange itself is its engine's.
//
// The download dispatch installs dataHandler() on the serial port and calls processTpsUpdate; the
// reports arrive at the caller as messages (TpsMessages.h), whose texts it reads from
// tftpErrorMessage(), tftpTransferMessage(), logstring() and blockCount().
class TTFTPupdate : public QWidget {
    Q_OBJECT
public:
    explicit TTFTPupdate(SerialLine* com, QWidget* parent = nullptr);

    int processTpsUpdate(const QString& fileName, QObject* callerH, bool kestrovaVersion = false,
                         bool usedForTst = false)
    {
        return engine->processTpsUpdate(fileName, callerH, kestrovaVersion, usedForTst);
    }
    void TftpCOMTriggerAvail(int count) { engine->TftpCOMTriggerAvail(count); }
    SerialLine::DataHandler dataHandler() { return engine->dataHandler(); }

    const QString& tftpErrorMessage() const { return engine->tftpErrorMessage; }
    const QString& tftpTransferMessage() const { return engine->tftpTransferMessage; }
    const QString& logstring() const { return engine->logstring; }
    int blockCount() const { return engine->blockCount; }
    void setLanguage(LanguageSelect* lang) { engine->language = lang; }
    // The settings window the production rate (DownloadBaudrateTPS) is read from.
    void setOptions(TOptions* options);

    // Puts the transcript lines not yet shown into the memo (done by itself shortly after they
    // come while the form is shown, and when it is shown).
    void flushTranscript();

    TpsUpdateEngine* const engine;
    QPlainTextEdit* const Memo1;  // the transcript

protected:
    void showEvent(QShowEvent* e) override;

private:
    static constexpr int kMemoLines = 20000;  // the memo keeps the newest lines
    QTimer* m_memoTimer;
    QStringList m_pendingLines;
};
