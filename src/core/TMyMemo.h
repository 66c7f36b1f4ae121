#pragma once

#include <QPlainTextEdit>

#include <bitset>
#include <functional>

// A terminal-like text area: shows what a device sends, with control characters made visible,
// and hands typed characters to its owner (OnChar) instead of inserting them.
class TMyMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TMyMemo(QWidget* owner = nullptr);

    void Output(const QByteArray& s);

    // Byte values shown as they are; the rest is shown as 0xNN (bell beeps).
    std::bitset<256>& HexChars() { return FCharSet; }

    // Called with each typed character; the handler may change it. Nothing is inserted.
    std::function<void(TMyMemo* sender, QChar& key)> OnChar;

    QChar lastChar() const { return FThisChar; }
    int pendingSelection() const { return FThisSelLength; }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void insertFromMimeData(const QMimeData*) override {}

private:
    void showByte(quint8 b);
    void insertShown(const QString& text);

    int FThisSelLength = 0;
    QChar FThisChar;
    std::bitset<256> FCharSet;
};
