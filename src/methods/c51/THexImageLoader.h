#pragma once

#include "methods/c51/TC51RunState.h"

#include <QString>

// Reports the loader's progress to whoever shows it (the wizard's "Load File" page). Every
// method has a default that does nothing, so a test can load without a window.
class THexLoadObserver {
public:
    virtual ~THexLoadObserver() = default;
    virtual void loadStarted() {}                   // all progress bars back to 0
    virtual void fileRead(int /*lineCount*/) {}     // the file is in memory; checking starts
    virtual void checkProgress(int /*position*/) {}
    virtual void convertStarted(int /*maximum*/) {}
    virtual void convertProgress(int /*position*/) {}
    virtual void loadFinished() {}
    virtual void statusText(const QString& /*text*/) {}  // panel 0 of the main window's status bar
    virtual void information(const QString& text);        // the wizard's message box; a log line by default
};

// Turns an Intel HEX file into the flat flash image of an 8051-family controller, carries over the
// configuration area and the EN number read from the device, and writes the image back as uniform
// records for the bootloader. RD2 controllers have one 64 KiB space, RE2 controllers two banks.
//
// The whole file is kept as one text and read with one moving cursor; the record text is written
// into one buffer allocated for the largest image.
class THexImageLoader {
public:
    explicit THexImageLoader(TC51RunState& state, THexLoadObserver* observer = nullptr);

    // Build image and record text from the named file. On failure errorText() says why; nothing of
    // the device has been touched at that point, and the download must not go on.
    bool LoadHexFile(const QString& fileName);
    bool LoadHexFileRE2(const QString& fileName);

    // The same from text already in memory (the file's contents).
    bool loadText(const QByteArray& text, bool re2);

    const QString& errorText() const { return m_error; }

    enum class TRecordResult { Valid, NoRecord, ChecksumError, Malformed, OutOfRange };

    // Parse the next record from the cursor into the image; the cursor ends behind the record.
    TRecordResult parseHexRecord(const char*& cursor, const char* end);
    TRecordResult parseHexRecordRE2(const char*& cursor, const char* end);

    // Write image offsets 0 … fSize (inclusive) as record text into FDestHexFile.
    void buildRecordText();
    void buildRecordTextRE2();

private:
    bool loadFile(const QString& fileName, bool re2);
    TRecordResult parseRecord(const char*& cursor, const char* end, bool re2);
    void writeRecords(int recordSize, int capacity);
    bool carryOverConfigRD2();
    void copyConfigAreaRE2();
    void logOnly(const QString& line) const;
    void logHexDump(quint32 from, quint32 to) const;

    TC51RunState& s;
    THexLoadObserver* m_observer;
    THexLoadObserver m_silent;
    QString m_error;
};
