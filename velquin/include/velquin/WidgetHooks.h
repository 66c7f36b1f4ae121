#pragma once

// How libvelquin-widgets lends its windows to the core library, which links no widgets. Not for
// applications: they call HOSTfunctions::UpdateFirmware and InfoMenue.
#include <velquin/Export.h>

#include <QObject>

class QCoreApplication;

#include <cstdint>
#include <memory>

namespace Velquin {

class HOSTfunctions;

struct WidgetHooks {
    // Shows the update dialog of `host` modally (created in `dialog` on first use) and returns
    // when it has closed.
    void (*execUpdateDialog)(HOSTfunctions& host, std::unique_ptr<QObject>& dialog) = nullptr;
    // Closes it (the dialog's reject), from a watchdog.
    void (*closeUpdateDialog)(QObject* dialog) = nullptr;
    void (*infoBox)(const QString& title, const QString& text) = nullptr;
    // A QApplication, for a program that linked no widgets (see makeApplication).
    QCoreApplication* (*makeApplication)(int& argc, char** argv) = nullptr;
};

VELQUIN_EXPORT void setWidgetHooks(const WidgetHooks& hooks);

} // namespace Velquin
