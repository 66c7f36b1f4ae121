#pragma once

#include <QObject>

// On the offscreen platform no one sees a window: its picture is drawn only when someone asks for
// it (QWidget::grab, QWidget::render). Installed on the application, this filter drops the first
// drawing of a window that appears and the repaint rounds that would otherwise redraw every window
// whose label, bar or log changed, which in a short unattended run costs more CPU than the transfer
// itself. Everything else (texts, values, layouts, tooltips set in code) goes on as before.
class UnseenWindows : public QObject {
public:
    using QObject::QObject;

    // Installs the filter on the application when its platform is "offscreen" and returns it (it
    // belongs to the application; deleting it takes it off); nullptr elsewhere.
    static UnseenWindows* installWhereUnseen();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
