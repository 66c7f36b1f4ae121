// qvt-pack: makes firmware packages (.dfp) for qvt, shows what one holds and checks it as qvt would.
#include "PackTool.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// Printed to stderr by usage() and to stdout by the help command. The exit codes listed at its end
// must match what usage(), fail() and main() return.
const char* const kUsage =
    "Usage:\n"
    "  qvt-pack create OUT.dfp --device TYPE [--hwrev R]... [--bootmode] --entry METHOD:FILE[:OPTIONS]...\n"
    "  qvt-pack inspect X.dfp\n"
    "  qvt-pack verify X.dfp\n"
    "\n"
    "create   writes a package with manifest.json and the files of the entries, in their order;\n"
    "         each entry gets the sha256 of its file, which qvt checks before the download.\n"
    "  --device TYPE   device type the package is for (data.devicetype)\n"
    "  --hwrev R       a hardware revision the package fits; repeat for several\n"
    "  --bootmode      the package may be used on a device that waits in its boot loader\n"
    "  --entry METHOD:FILE[:OPTIONS]\n"
    "                  METHOD: TPS, LPC, LPC_DFU, CI, or legacy (also 8051: by the file's ending)\n"
    "                  OPTIONS, separated by commas: onSuccess=ACTION, onError=ACTION\n"
    "                  (abort, continue, ask, restart, nop), msg=KEY (success message),\n"
    "                  errmsg=KEY (error message), rev=ID (revision id)\n"
    "inspect  prints the device type, revisions and entries of a package\n"
    "verify   checks a package as qvt would (entry names, links, sizes, manifest, files, sha256),\n"
    "         with the unpack limits of qvt's settings (key SOFTWARE\\Kestrova\\Quorvane\\Unpack)\n"
    "\n"
    "Exit codes: 0 done, 1 the package is refused or could not be written, 2 wrong usage.\n";

// Returns the exit code so that a caller can print and leave in one statement. An empty reason
// prints the help text alone, as when no command is given.
int usage(const QString& why)
{
    QTextStream err(stderr);
    if (!why.isEmpty())
        err << "qvt-pack: " << why << "\n";
    err << kUsage;
    return 2;
}

// For failures that come after the arguments were accepted; it leaves out the help text, which
// would only hide the reason.
int fail(const QString& why)
{
    QTextStream(stderr) << "qvt-pack: " << why << "\n";
    return 1;
}

// Reads the arguments from left to right into the spec, then checks that the required parts are
// there. Options and the output file may come in any order, while the entries keep the order in
// which they were given.
int create(const QStringList& args)
{
    PackCreateSpec spec;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // Fetches the argument after the current option and moves i onto it, so the loop's own ++i
        // lands on the next option. With --device at index 1, the value is read at 2 and the loop
        // goes on at 3. It answers false when the option is the last argument.
        auto value = [&](QString* out) {
            if (i + 1 >= args.size())
                return false;
            *out = args.at(++i);
            return true;
        };
        QString v;
        if (a == QLatin1String("--device")) {
            if (!value(&spec.deviceType))
                return usage(QStringLiteral("--device needs a type"));
        } else if (a == QLatin1String("--hwrev")) {
            if (!value(&v))
                return usage(QStringLiteral("--hwrev needs a revision"));
            // Repeated --hwrev options add up, whereas a repeated --device replaces the earlier
            // type.
            spec.hardwareRevisions << v;
        } else if (a == QLatin1String("--bootmode")) {
            spec.bootmode = true;
        } else if (a == QLatin1String("--entry")) {
            if (!value(&v))
                return usage(QStringLiteral("--entry needs METHOD:FILE"));
            PackEntrySpec entry;
            const QString why = parseEntrySpec(v, &entry);
            if (!why.isEmpty())
                return usage(why);
            spec.entries << entry;
        } else if (a.startsWith(QLatin1String("--"))) {
            // Has to stand before the output file branch, otherwise a mistyped option such as
            // --devize would be taken as the name of the package.
            return usage(QStringLiteral("unknown option %1").arg(a));
        } else if (spec.outputPath.isEmpty()) {
            spec.outputPath = a;
        } else {
            return usage(QStringLiteral("a second output file: %1").arg(a));
        }
    }
    // These checks wait until the loop is over because the order of the arguments is free. They
    // test for emptiness, so an option given with an empty value counts as missing.
    if (spec.outputPath.isEmpty())
        return usage(QStringLiteral("create needs the output file"));
    if (spec.deviceType.isEmpty())
        return usage(QStringLiteral("create needs --device"));
    if (spec.entries.isEmpty())
        return usage(QStringLiteral("create needs at least one --entry"));
    // From here on the arguments are accepted, so a failure gives exit code 1 instead of 2.
    const QString error = createPackage(spec);
    if (!error.isEmpty())
        return fail(error);
    QTextStream(stdout) << "qvt-pack: wrote " << spec.outputPath << " (" << spec.entries.size() << " entries)\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // QCoreApplication has to exist before its arguments are read below.
    QCoreApplication app(argc, argv);
    // Drops the program name; takeFirst() then removes the command, so create() and the package
    // check see only what follows it.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage(QString());
    const QString command = args.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        QTextStream(stdout) << kUsage;
        return 0;
    }
    if (command == QLatin1String("create"))
        return create(args);
    if (command != QLatin1String("inspect") && command != QLatin1String("verify"))
        return usage(QStringLiteral("unknown command %1").arg(command));
    // Both remaining commands take a single path and share the code below.
    if (args.size() != 1)
        return usage(QStringLiteral("%1 needs exactly one package").arg(command));

    const QString path = args.first();
    const bool verify = command == QLatin1String("verify");
    // Only verify asks for the file checks. The result owns the temporary folder with the unpacked
    // files, so the folder lives until main returns.
    const OpenedPackage package = openPackage(path, verify);
    // Without a manifest there is nothing to print, so both commands stop. With a manifest that
    // was read, only verify refuses because of an error; inspect still describes the package.
    if (!package.manifestRead || (verify && !package.error.isEmpty()))
        return fail(QStringLiteral("%1: %2").arg(path, package.error));
    if (verify) {
        // An entry may lack a sha256, so the count tells how many files had one to compare: three
        // entries of which two have a hash give "3 entries, 2 with sha256".
        qsizetype hashed = 0;
        for (const ManifestEntry& e : package.manifest.entries)
            hashed += e.sha256.isEmpty() ? 0 : 1;
        QTextStream(stdout) << path << ": OK, " << package.manifest.entries.size() << " entries, " << hashed << " with sha256\n";
        return 0;
    }
    QTextStream(stdout) << describePackage(path, package);
    return 0;
}
