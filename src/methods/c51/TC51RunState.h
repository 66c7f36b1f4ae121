#pragma once

#include <QByteArray>

#include <array>
#include <vector>

// What one download to an 8051-family bootloader works on: the flash image built from the file,
// what was read back from the device, the generated record text and the facts found on the device.
// The wizard owns one; the HEX loader and the bootloader protocol read and write it.
struct TC51RunState {
    static constexpr int kFlashMemSize = 0x40000;   // room for a shifted configuration area above 64 KiB
    static constexpr int kVerifyMemSize = 0x20000;  // device addresses, upper bank at +0x10000
    static constexpr int kDestTextSizeRD2 = 262140;
    static constexpr int kDestTextSizeRE2 = 524280;
    static constexpr quint16 kNoConfigArea = 0xFFFF;

    std::vector<quint8> fFlashMem = std::vector<quint8>(kFlashMemSize, 0xFF);
    std::vector<quint8> fVerifyMem = std::vector<quint8>(kVerifyMemSize, 0xFF);
    QByteArray FDestHexFile;  // fixed-length records, each ended by LF CR

    quint32 fMinFlashAddress = 0xFFFF;
    quint32 fMaxFlashAddress = 0;  // inclusive top address once the record text is built
    quint32 fSize = 0;
    // Data bytes of the file's records (what the user knows as the image's size); the record text
    // may carry more (the configuration area that goes back, the erased bytes between).
    quint32 imageBytes = 0;

    std::array<quint8, 16> EN_Number{};
    bool DoRestore = true;
    bool DoSaveEN = false;

    quint16 StartFlashConfig = kNoConfigArea;
    quint32 configAreaLength = 0;
    quint32 SerialNo = 0;
    bool procold = false;
    bool binaryRecordMode = false;
    bool re2Mode = false;
    quint32 bankOffset = 0;

    // The state every run starts from.
    void startRun()
    {
        EN_Number.fill(0xFF);
        re2Mode = false;
        bankOffset = 0;
        binaryRecordMode = false;
        procold = false;
        fSize = 0;
    }
};
