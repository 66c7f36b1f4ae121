/*
 * Translates between manifest words and the method and action enums through one table per enum,
 * searched by text when reading and by value when writing.
 */
#include "package/PackageTypes.h"

#include <cstddef>

namespace {

// The words a manifest names methods and actions with.
template <typename T>
struct Word {
    const char* text;
    T value;
};
// Words here must be upper case and those of actionWords lower case, because the callers convert
// the text to that case before an exact comparison.
constexpr Word<TFileMethods> methodWords[] = {
    {"LPC", fmLPC}, {"TPS", fmTPS}, {"LPC_DFU", fmLPC_DFU}, {"CI", fmCommonInterface}};
constexpr Word<TDoMethods> actionWords[] = {
    {"ask", dmAsk}, {"continue", dmContinue}, {"restart", dmRestart}, {"abort", dmAbort}};

// `text` comes in the case of the table's words.
template <typename T, std::size_t N>
T fromWord(const Word<T> (&words)[N], const QString& text, T otherwise)
{
    for (const Word<T>& w : words)
        if (text == QLatin1String(w.text))
            return w.value;
    return otherwise;
}

template <typename T, std::size_t N>
const char* toWord(const Word<T> (&words)[N], T value)
{
    for (const Word<T>& w : words)
        if (w.value == value)
            return w.text;
    return nullptr;
}

} // namespace

TFileMethods fileMethodFromText(const QString& text) { return fromWord(methodWords, text.toUpper(), fmLegacy); }

TDoMethods doMethodFromText(const QString& text) { return fromWord(actionWords, text.toLower(), dmNop); }

QString fileMethodText(TFileMethods m)
{
    if (const char* w = toWord(methodWords, m))
        return QLatin1String(w);
    // Reached only for values missing from the table. "legacy" reads back as fmLegacy because it
    // is an unknown word, and so does "not applicable".
    return m == fmNotApplicable ? QStringLiteral("not applicable") : QStringLiteral("legacy");
}

QString doMethodText(TDoMethods d)
{
    if (const char* w = toWord(actionWords, d))
        return QLatin1String(w);
    return QStringLiteral("nop");
}

