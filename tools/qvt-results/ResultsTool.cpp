/*
 * Turns command line arguments into one query on a result store and prints the matching records as
 * plain lines, CSV or JSON, or sums them up as a yield table. runResultsTool() checks all
 * arguments before it touches the store, then opens it, selects once with the collected filter and
 * hands the records to the writer for the command. The writers work on records already in memory,
 * so wrong usage and store errors return before any row is printed. Both CSV outputs pass through
 * writeCsv() and csvField(), which keeps their quoting the same.
 */
#include "ResultsTool.h"

#include "results/ResultStore.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

const char* const kUsage =
    "Usage:\n"
    "  qvt-results [--results-db FILE|URL] list [FILTERS]\n"
    "  qvt-results [--results-db FILE|URL] export --format csv|json [FILTERS]\n"
    "  qvt-results [--results-db FILE|URL] yield [--format text|csv|json] [FILTERS]\n"
    "\n"
    "FILTERS: --day YYYY-MM-DD (UTC), --station NAME, --device-type TYPE, --file NAME,\n"
    "         --outcome done|failed|declined|stopped\n"
    "--results-db  an SQLite file or postgresql://user@host:port/database; default: the store qvt\n"
    "              writes, results.sqlite in $XDG_DATA_HOME/Kestrova/Quorvane\n"
    "\n"
    "Exit codes: 0 done, 1 the store cannot be read, 2 wrong usage.\n";

// What the arguments said. An empty db means the default local store, and an empty format means
// that none was given, which yield treats as text.
struct Options {
    QString command;
    QString db;
    QString format;
    ResultFilter filter;
};

// Flushes before returning, so the text does not wait in the buffer of a stream that belongs to
// the caller.
int usage(QTextStream& err, const QString& why)
{
    if (!why.isEmpty())
        err << "qvt-results: " << why << "\n";
    err << kUsage;
    err.flush();
    return 2;
}

// Milliseconds as seconds with one decimal, so 12345 gives "12.3". Only the text outputs use it;
// the yield exports keep whole milliseconds.
QString seconds(qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 1); }

// Ends the row with CR LF, the line end of RFC 4180. Empty fields keep their place: a, an empty
// field and b give "a,,b".
void writeCsv(QTextStream& out, const QStringList& fields)
{
    QStringList quoted;
    quoted.reserve(fields.size());
    for (const QString& f : fields)
        quoted << csvField(f);
    out << quoted.join(QLatin1Char(',')) << "\r\n";
}

void listText(QTextStream& out, const QVector<ResultRecord>& records)
{
    for (const ResultRecord& r : records) {
        // Shown in UTC, the zone in which --day is given, so a printed date can be used as that
        // filter.
        out << r.time.toUTC().toString(Qt::ISODate) << "  " << r.station << "  " << r.port << "  "
            << (r.deviceType.isEmpty() ? QStringLiteral("-") : r.deviceType)
            << (r.deviceRevision.isEmpty() ? QString() : QLatin1Char('/') + r.deviceRevision) << "  "
            << QFileInfo(r.file).fileName() << "  " << (r.method.isEmpty() ? QStringLiteral("-") : r.method) << "  "
            << r.outcome << "  " << r.bytes << " bytes  " << seconds(r.durationMs) << " s  "
            << (r.verified ? "verified" : "not verified");
        // Line feeds in the error become spaces to keep the record on one line. The replacement
        // works on a copy because replace() changes the string it is called on.
        if (!r.error.isEmpty())
            out << "  " << QString(r.error).replace(QLatin1Char('\n'), QLatin1Char(' '));
        out << "\n";
    }
    out << records.size() << " record(s)\n";
}

// Treats any format but json as CSV; runResultsTool() has already limited export to these two.
void exportRecords(QTextStream& out, const QVector<ResultRecord>& records, const QString& format)
{
    if (format == QLatin1String("json")) {
        QJsonArray list;
        for (const ResultRecord& r : records)
            list.append(r.toJson());
        out << QJsonDocument(list).toJson(QJsonDocument::Indented);
        return;
    }
    // The header is written even when there are no records. Names and values are matched by
    // position only, so columnNames() and fields() have to keep the same order.
    writeCsv(out, ResultRecord::columnNames());
    for (const ResultRecord& r : records)
        writeCsv(out, r.fields());
}

// One column of the yield table: its name, and its value as the JSON and the CSV export write it.
struct YieldField {
    QString name;
    // Keeps numbers as JSON numbers, while csv holds text with a fixed number of decimals.
    QJsonValue json;
    QString csv;
};

// The single place that sets names and order of the exported yield columns, so a new column added
// here reaches both formats. A yield of 0.975 stays a number in JSON and becomes "0.9750" in CSV.
// The order matters for CSV only, as QJsonObject sorts its keys.
QVector<YieldField> yieldFields(const YieldRow& y)
{
    const QString day = y.day.toString(Qt::ISODate);
    return {{QStringLiteral("day"), day, day},
            {QStringLiteral("firmware"), y.firmware, y.firmware},
            {QStringLiteral("done"), y.done, QString::number(y.done)},
            {QStringLiteral("failed"), y.failed, QString::number(y.failed)},
            {QStringLiteral("first_pass_yield"), y.firstPassYield, QString::number(y.firstPassYield, 'f', 4)},
            {QStringLiteral("median_duration_ms"), y.medianDurationMs, QString::number(y.medianDurationMs)}};
}

// Handles json and csv first and returns; the text table at the end serves both "text" and an
// empty format.
void yieldOut(QTextStream& out, const QVector<YieldRow>& rows, const QString& format)
{
    if (format == QLatin1String("json")) {
        QJsonArray list;
        for (const YieldRow& y : rows) {
            QJsonObject o;
            for (const YieldField& f : yieldFields(y))
                o[f.name] = f.json;
            list.append(o);
        }
        out << QJsonDocument(list).toJson(QJsonDocument::Indented);
        return;
    }
    if (format == QLatin1String("csv")) {
        QStringList names;
        // Only the names are used here. Taking them from a default row gives a header even when
        // there are no rows to show.
        for (const YieldField& f : yieldFields(YieldRow{}))
            names << f.name;
        writeCsv(out, names);
        for (const YieldRow& y : rows) {
            QStringList values;
            for (const YieldField& f : yieldFields(y))
                values << f.csv;
            writeCsv(out, values);
        }
        return;
    }
    // A negative width aligns to the left, a positive one to the right. The widths must equal
    // those of the rows below or the columns no longer line up; firmware comes last and unpadded
    // because its length varies.
    out << QStringLiteral("%1  %2 %3 %4 %5  %6\n")
               .arg(QStringLiteral("day"), -10)
               .arg(QStringLiteral("done"), 6)
               .arg(QStringLiteral("failed"), 6)
               .arg(QStringLiteral("FPY"), 7)
               .arg(QStringLiteral("median"), 9)
               .arg(QStringLiteral("firmware"));
    // The yield is a fraction and is shown as a percentage: 0.975 becomes "97.5%", padded to seven
    // characters. The firmware name is filled in last, so a "%1" inside it is not mistaken for a
    // placeholder.
    for (const YieldRow& y : rows)
        out << QStringLiteral("%1  %2 %3 %4 %5  %6\n")
                   .arg(y.day.toString(Qt::ISODate), -10)
                   .arg(y.done, 6)
                   .arg(y.failed, 6)
                   .arg(QString::number(y.firstPassYield * 100.0, 'f', 1) + QLatin1Char('%'), 7)
                   .arg(seconds(y.medianDurationMs) + QStringLiteral(" s"), 9)
                   .arg(y.firmware);
}

} // namespace

// Text without special characters is returned unchanged. Otherwise inner quotes are doubled first
// and the outer pair is added afterwards, so that the outer pair is not doubled too: 3" pipe, long
// becomes "3"" pipe, long".
QString csvField(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    return QLatin1Char('"') + QString(text).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// Works in fixed stages: parse, check command against format, locate and open the store, select,
// print. Each stage returns its exit code at once on failure.
int runResultsTool(const QStringList& args, QTextStream& out, QTextStream& err)
{
    Options o;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // Advances i past the value it reads, so the loop does not see that value as an argument
        // of its own. The target is left untouched when no argument follows.
        auto value = [&](QString* v) {
            if (i + 1 >= args.size())
                return false;
            *v = args.at(++i);
            return true;
        };
        QString v;
        // Answers as soon as it is reached, so later arguments are not looked at, but a wrong
        // argument before it is still reported.
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            out << kUsage;
            return 0;
        } else if (a == QLatin1String("--results-db")) {
            if (!value(&o.db))
                return usage(err, QStringLiteral("--results-db needs a file or an address"));
        } else if (a == QLatin1String("--format")) {
            if (!value(&o.format))
                return usage(err, QStringLiteral("--format needs csv, json or text"));
        } else if (a == QLatin1String("--day")) {
            if (!value(&v))
                return usage(err, QStringLiteral("--day needs a date"));
            // fromString() gives an invalid date for text it cannot read and for days that do not
            // exist, such as 2023-02-30. Both are refused here and never reach the filter.
            o.filter.day = QDate::fromString(v, Qt::ISODate);
            if (!o.filter.day.isValid())
                return usage(err, QStringLiteral("--day: '%1' is not a date (YYYY-MM-DD)").arg(v));
        } else if (a == QLatin1String("--station")) {
            if (!value(&o.filter.station))
                return usage(err, QStringLiteral("--station needs a name"));
        } else if (a == QLatin1String("--device-type")) {
            if (!value(&o.filter.deviceType))
                return usage(err, QStringLiteral("--device-type needs a type"));
        } else if (a == QLatin1String("--file")) {
            if (!value(&o.filter.file))
                return usage(err, QStringLiteral("--file needs a name"));
        } else if (a == QLatin1String("--outcome")) {
            if (!value(&o.filter.outcome))
                return usage(err, QStringLiteral("--outcome needs done, failed, declined or stopped"));
            // The comparison is exact and case sensitive, so "Done" is refused instead of quietly
            // matching nothing.
            if (!QStringList{QStringLiteral("done"), QStringLiteral("failed"), QStringLiteral("declined"), QStringLiteral("stopped")}.contains(o.filter.outcome))
                return usage(err, QStringLiteral("--outcome: '%1' is none of done, failed, declined, stopped").arg(o.filter.outcome));
        } else if (o.command.isEmpty() && !a.startsWith(QLatin1Char('-'))) {
            // The first bare word is the command, wherever it stands among the options. A second
            // bare word or an unknown option falls through to the error below.
            o.command = a;
        } else {
            return usage(err, QStringLiteral("unknown argument '%1'").arg(a));
        }
    }
    // Checked after the loop because the format may come before the command, as in "--format csv
    // export".
    if (o.command != QLatin1String("list") && o.command != QLatin1String("export") && o.command != QLatin1String("yield"))
        return usage(err, o.command.isEmpty() ? QStringLiteral("a command is needed") : QStringLiteral("unknown command '%1'").arg(o.command));
    // Export has no default format, so both a missing one and "text" are refused.
    if (o.command == QLatin1String("export") && o.format != QLatin1String("csv") && o.format != QLatin1String("json"))
        return usage(err, QStringLiteral("export needs --format csv or --format json"));
    if (o.command == QLatin1String("yield") && !o.format.isEmpty() && o.format != QLatin1String("csv") &&
        o.format != QLatin1String("json") && o.format != QLatin1String("text"))
        return usage(err, QStringLiteral("--format: '%1' is not text, csv or json").arg(o.format));
    if (o.command == QLatin1String("list") && !o.format.isEmpty())
        return usage(err, QStringLiteral("list takes no --format (export does)"));

    ResultLocation location = ResultLocation::defaultLocal();
    QString error;
    // An address that cannot be parsed is wrong usage and gives 2, while a store that cannot be
    // opened gives 1 further down.
    if (!o.db.isEmpty() && !ResultLocation::parse(o.db, &location, &error))
        return usage(err, QStringLiteral("--results-db: ") + error);
    // Only a local store has a file to look for; a server goes straight to open(). A missing file
    // gets its own message because it can simply mean that nothing has been recorded.
    if (!location.isServer() && !QFileInfo::exists(location.path)) {
        err << "qvt-results: no records yet: " << location.path << " does not exist\n";
        return 1;
    }
    ResultStore store(location);
    if (!store.open(&error)) {
        err << "qvt-results: " << error << "\n";
        return 1;
    }
    const QVector<ResultRecord> records = store.select(o.filter);
    // The returned vector cannot tell a failed query from one without matches, so lastError() has
    // to be checked before anything is printed.
    if (!store.lastError().isEmpty()) {
        err << "qvt-results: " << store.lastError() << "\n";
        return 1;
    }
    // All commands share the same filtered records. The yield table therefore counts only what the
    // filter let through, for example a single station with --station.
    if (o.command == QLatin1String("list"))
        listText(out, records);
    else if (o.command == QLatin1String("export"))
        exportRecords(out, records, o.format);
    else
        yieldOut(out, ResultStore::yieldTable(records), o.format);
    out.flush();
    return 0;
}
