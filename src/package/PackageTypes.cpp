#include "package/PackageTypes.h"

TFileMethods fileMethodFromText(const QString& text)
{
    const QString t = text.toUpper();
    if (t == QLatin1String("LPC"))
        return fmLPC;
    if (t == QLatin1String("TPS"))
        return fmTPS;
    if (t == QLatin1String("LPC_DFU"))
        return fmLPC_DFU;
    if (t == QLatin1String("CI"))
        return fmCommonInterface;
    return fmLegacy;
}

TDoMethods doMethodFromText(const QString& text)
{
    const QString t = text.toLower();
    if (t == QLatin1String("ask"))
        return dmAsk;
    if (t == QLatin1String("continue"))
        return dmContinue;
    if (t == QLatin1String("restart"))
        return dmRestart;
    if (t == QLatin1String("abort"))
        return dmAbort;
    return dmNop;
}

