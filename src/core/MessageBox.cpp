/*
 * Shows message and input boxes, or answers them without a window. The hooks and the unattended
 * flag are kept for the whole program, and each request checks them in the same order: an
 * installed hook answers first, then the unattended mode takes the default, and only then is a box
 * built and run. defaultOf settles the default button for all of these paths, so a run without a
 * window gets the answer that a box would have preselected.
 */
#include "core/MessageBox.h"

#include "core/ConsoleLine.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QSpacerItem>


namespace MessageBox {

int titleWidth(const QMessageBox& box)
{
    // The title bar sets the caption in a bold face and keeps room for the window's icon and its
    // buttons (about 150 pixels in the common window managers).
    QFont bold = box.font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(box.windowTitle()) + 150;
}

namespace {
bool g_nonInteractive = false;

// A box is as wide as its text needs; a window manager elides a longer title ("ARM…nload" over
// "Device not responding."). The box gets room for its whole title.
void fitTitle(QMessageBox& box)
{
    // A row without height under the others, spanning all columns, forces the minimum width and
    // leaves the look of the box alone. The title must already be set, since it is measured here.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(titleWidth(box), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
}
// A technician passes a message on: its text is selected with the mouse, or a click into it,
// Ctrl+A and Ctrl+C.
void selectableText(QMessageBox& box) { box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard); }

Hook g_hook;
InputHook g_inputHook;

// An explicit default wins. Otherwise the first button of the list below that the box has is
// taken: Yes and No without a default give Yes. A box with none of them, such as one with only
// Ignore, gives Ok.
QMessageBox::StandardButton defaultOf(QMessageBox::StandardButtons buttons, QMessageBox::StandardButton def)
{
    if (def != QMessageBox::NoButton)
        return def;
    for (auto b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::Retry, QMessageBox::No, QMessageBox::Cancel, QMessageBox::Abort})
        if (buttons.testFlag(b))
            return b;
    return QMessageBox::Ok;
}

const char* iconName(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::Warning: return "warning";
    case QMessageBox::Critical: return "error";
    case QMessageBox::Question: return "question";
    default: return "information";
    }
}
const char* buttonName(QMessageBox::StandardButton b)
{
    switch (b) {
    case QMessageBox::Yes: return "Yes";
    case QMessageBox::No: return "No";
    case QMessageBox::Cancel: return "Cancel";
    case QMessageBox::Retry: return "Retry";
    case QMessageBox::Abort: return "Abort";
    case QMessageBox::Ignore: return "Ignore";
    default: return "OK";
    }
}
} // namespace

void setNonInteractive(bool on) { g_nonInteractive = on; }
bool nonInteractive() { return g_nonInteractive; }
// An empty function takes the hook out again.
void setHook(Hook hook) { g_hook = std::move(hook); }
void setInputHook(InputHook hook) { g_inputHook = std::move(hook); }

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    const QMessageBox::StandardButton def = defaultOf(buttons, defaultButton);
    if (g_hook) {
        // The hook is not told which buttons or which default the box has; NoButton lets it leave
        // the choice to the default worked out above.
        const auto answer = g_hook(icon, caption, text);
        return answer == QMessageBox::NoButton ? def : answer;
    }
    if (g_nonInteractive) {
        // The line also records the answer taken, for example: qvt: message (question) "Erase":
        // Continue? -> Yes. All four texts go into one arg call, so a "%2" inside a caption or
        // text is not taken for a place marker.
        ConsoleLine::writeLine(QStringLiteral("qvt: message (%1) \"%2\": %3 -> %4")
                                   .arg(QLatin1String(iconName(icon)), caption, text, QLatin1String(buttonName(def))));
        return def;
    }
    QMessageBox box(icon, caption, text, buttons, parent);
    box.setDefaultButton(def);
    fitTitle(box);
    selectableText(box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox::StandardButton showCaptioned(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          const QList<QPair<QMessageBox::StandardButton, QString>>& texts,
                                          QMessageBox::StandardButton defaultButton)
{
    // Handing over to show keeps the hook and unattended handling in one place; the captions
    // matter only for a real box.
    if (g_hook || g_nonInteractive)
        return show(parent, icon, caption, text, buttons, defaultButton);
    QMessageBox box(icon, caption, text, buttons, parent);
    box.setDefaultButton(defaultOf(buttons, defaultButton));
    // A caption for a button that the box does not have is skipped.
    for (const auto& [b, t] : texts)
        if (QAbstractButton* button = box.button(b))
            button->setText(t);
    fitTitle(box);
    selectableText(box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// value carries the suggestion in and the answer out. Unattended, it stays as it is and the result
// is true, as if the suggestion had been confirmed; after a cancelled box it is unchanged too.
bool inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value)
{
    if (g_inputHook)
        return g_inputHook(caption, prompt, value);
    if (g_nonInteractive) {
        ConsoleLine::writeLine(QStringLiteral("qvt: input \"%1\" %2 -> %3").arg(caption, prompt, value));
        return true;
    }
    bool ok = false;
    const QString v = QInputDialog::getText(parent, caption, prompt, QLineEdit::Normal, value, &ok);
    if (ok)
        value = v;
    return ok;
}

} // namespace MessageBox
