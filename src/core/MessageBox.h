#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// Every message box and input box of the program goes through here. In the unattended mode of a
// production line no box is shown: its text goes to standard error and the default answer is taken,
// so a run always ends with an exit code instead of waiting for a click.
namespace MessageBox {

void setNonInteractive(bool on);
bool nonInteractive();

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
                                 QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                 QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// Like show, with buttons captioned by `texts` (e.g. Yes as "Bootmode"). Hooks and unattended runs
// see the standard buttons behind the captions.
QMessageBox::StandardButton showCaptioned(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          const QList<QPair<QMessageBox::StandardButton, QString>>& texts,
                                          QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

inline void information(QWidget* parent, const QString& caption, const QString& text)
{
    show(parent, QMessageBox::Information, caption, text);
}
inline void warning(QWidget* parent, const QString& caption, const QString& text)
{
    show(parent, QMessageBox::Warning, caption, text);
}
inline void error(QWidget* parent, const QString& caption, const QString& text)
{
    show(parent, QMessageBox::Critical, caption, text);
}

// The width a box needs so that a window manager shows its whole title; every box gets at least it.
int titleWidth(const QMessageBox& box);

// Asks for a line of text; returns false when cancelled (unattended: the default is taken).
bool inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value);

// Tests answer the boxes instead of a person: the hook gets the box's texts and returns the button
// pressed (NoButton = take the default). Without a hook the box is shown.
using Hook = std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString& caption, const QString& text)>;
void setHook(Hook hook);
using InputHook = std::function<bool(const QString& caption, const QString& prompt, QString& value)>;
void setInputHook(InputHook hook);

} // namespace MessageBox
