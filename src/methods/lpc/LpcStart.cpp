/*
 * Prepares the session of the LPC window from the caller's context and starts it. The test adapter
 * runs, the port is set up and the old input is flushed before the start, because the session
 * talks on that port from then on. The result of the start is passed back to the caller.
 */
#include "methods/lpc/LpcStart.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "core/Pauses.h"
#include "core/WaitMs.h"
#include "methods/lpc/TARMDownload.h"
#include "package/TEvalPackage.h"
#include "serial/SerialLine.h"

bool startLpcDownload(TEvalPackage* package, const QString& caption, const LpcStartContext& ctx)
{
    TARMDownload* w = ctx.window;
    LpcIspSession* s = w->session;
    auto log = [&](const QString& line) {
        if (ctx.log)
            ctx.log(line);
    };
    s->caller = ctx.mainWindow;
    s->language = ctx.language;
    // Without a language object the session keeps the lists it already has.
    if (ctx.language) {
        s->syncstrings = ctx.language->translateToList(QStringLiteral("syncstring"));
        s->baudrates = ctx.language->translateToList(QStringLiteral("baudrateLPC"));
    }
    // Whether the callback is set decides on test-adapter mode; there is no separate flag.
    const bool testAdapter = bool(ctx.startTestAdapter);
    if (testAdapter) {
        if (ctx.bootJumperHint)
            MessageBox::information(w, QStringLiteral("ARM download"), QStringLiteral("Please put the jumper on the boot pins"));
        ctx.startTestAdapter(QStringLiteral("ARM - "));
    }
    // A rate of 0 means no fixed rate. In production or adapter mode a setting of 57600 is taken
    // as it is, while 0 gives 115200.
    s->productionBaudrate = ctx.productionRate || testAdapter ? (ctx.productionBaudrate > 0 ? ctx.productionBaudrate : 115200) : 0;
    if (ctx.com) {
        ctx.com->setBaudRate(9600);
        ctx.com->setDataBits(8);
        ctx.com->setStopBits(1);
        ctx.com->setParity(QSerialPort::NoParity);
    }
    log(QStringLiteral("armDownloadStart - set OntriggerAvail"));
    if (testAdapter)
        Timing::pause(pauses::lpc::adapterReset);  // the device starts after the adapter's reset
    // The session gets a pointer into the package, not a copy, hence the demand on the package's
    // lifetime.
    s->files = package ? &package->downLoadFiles : nullptr;
    s->converter = ctx.converter.isEmpty() ? QStringLiteral("srec_cat") : ctx.converter;
    s->holdForStartButton = ctx.logLevel > 5;
    if (!w->getLogLevel)
        w->useLogLevel(ctx.logLevel);
    if (ctx.logLevel > 0)
        w->show();
    if (ctx.com && ctx.com->isOpen()) {
        ctx.com->flushInput();
        ctx.com->flushOutput();
    }
    const bool bootMode = caption == QLatin1String("Bootmode download") || testAdapter;
    return s->start(bootMode);
}
