#include "platform/RegistryStore.h"

#include "platform/UniqueFd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcRegistry, "qvt.registry")

namespace {

const QString kHeader = QStringLiteral("Windows Registry Editor Version 5.00");
const QString kHive = QStringLiteral("HKEY_CURRENT_USER");

QStringList splitKeyPath(const QString& key)
{
    QStringList parts;
    for (const QString& p : key.split(QLatin1Char('\\')))
        if (!p.isEmpty())
            parts << p;
    return parts;
}


QString quote(const QString& s)
{
    QString out;
    out.reserve(s.size() + 2);
    out += QLatin1Char('"');
    for (QChar c : s) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

bool hasControlChars(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() < 0x20)
            return true;
    return false;
}

// Hex data as regedit writes it: comma-separated byte pairs, lines continued with "\" near 80 columns.
QString hexList(const QString& prefix, const QByteArray& bytes)
{
    QString out = prefix;
    int column = prefix.size();
    for (int i = 0; i < bytes.size(); ++i) {
        out += QStringLiteral("%1").arg(static_cast<quint8>(bytes[i]), 2, 16, QLatin1Char('0'));
        column += 2;
        if (i + 1 < bytes.size()) {
            out += QLatin1Char(',');
            ++column;
            if (column > 75) {
                out += QStringLiteral("\\\n  ");
                column = 2;
            }
        }
    }
    return out;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
std::optional<QString> readQuoted(const QString& s, int& pos)
{
    if (pos >= s.size() || s[pos] != QLatin1Char('"'))
        return std::nullopt;
    QString out;
    for (++pos; pos < s.size(); ++pos) {
        QChar c = s[pos];
        if (c == QLatin1Char('\\')) {
            if (++pos >= s.size())
                return std::nullopt;
            out += s[pos];
        } else if (c == QLatin1Char('"')) {
            ++pos;
            return out;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> readHexBytes(const QString& text)
{
    QByteArray out;
    const QString body = text.trimmed();
    if (body.isEmpty())
        return out;
    for (const QString& part : body.split(QLatin1Char(','))) {
        const QString p = part.trimmed();
        bool ok = false;
        const uint v = p.toUInt(&ok, 16);
        if (!ok || p.size() > 2 || v > 0xFF)
            return std::nullopt;
        out.append(static_cast<char>(v));
    }
    return out;
}

// The right-hand side of a value line.
std::optional<RegValue> readData(const QString& rhs)
{
    if (rhs.startsWith(QLatin1Char('"'))) {
        int pos = 0;
        auto s = readQuoted(rhs, pos);
        if (!s || !rhs.mid(pos).trimmed().isEmpty())
            return std::nullopt;
        return RegValue::ofString(*s);
    }
    if (rhs.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        const QString digits = rhs.mid(6).trimmed();
        bool ok = false;
        const qulonglong v = digits.toULongLong(&ok, 16);
        if (!ok || digits.isEmpty() || digits.size() > 8)
            return std::nullopt;
        return RegValue::ofInteger(static_cast<qint64>(v));
    }
    if (rhs.startsWith(QLatin1String("hex:"), Qt::CaseInsensitive)) {
        auto b = readHexBytes(rhs.mid(4));
        if (!b)
            return std::nullopt;
        return RegValue::ofBinary(*b);
    }
    if (rhs.startsWith(QLatin1String("hex(1):"), Qt::CaseInsensitive)) {
        // A string in UTF-16LE with its terminating zero, as regedit writes texts it cannot quote.
        auto b = readHexBytes(rhs.mid(7));
        if (!b || b->size() % 2 != 0)
            return std::nullopt;
        QString s = QString::fromUtf16(reinterpret_cast<const char16_t*>(b->constData()), b->size() / 2);
        // Only the one terminating zero: a text that itself ends in zeros is written in this form
        // and must read back whole.
        if (s.endsWith(QChar(0)))
            s.chop(1);
        return RegValue::ofString(s);
    }
    return std::nullopt;
}

// The file's lines with continued ones joined (a line ending in "\" goes on in the next one), and
// the number of the line each begins on.
void joinContinuedLines(const QString& text, QStringList& lines, QStringList& lineNumbers)
{
    const QStringList raw = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(QLatin1Char('\n'));
    QString pending;
    bool continuing = false;
    int startLine = 0;
    for (int i = 0; i < raw.size(); ++i) {
        QString line = raw[i];
        if (continuing)
            line = line.trimmed();
        else
            startLine = i + 1;
        if (line.endsWith(QLatin1Char('\\')) && !line.trimmed().startsWith(QLatin1Char('['))) {
            pending += line.left(line.size() - 1);
            continuing = true;
            continue;
        }
        pending += line;
        lines << pending;
        lineNumbers << QString::number(startLine);
        pending.clear();
        continuing = false;
    }
    if (continuing) {
        lines << pending;
        lineNumbers << QString::number(startLine);
    }
}

} // namespace


QString RegistryStore::defaultPath()
{
    const QByteArray env = qgetenv("QVT_REGISTRY");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Kestrova/Quorvane.reg");
}

RegistryStore& RegistryStore::shared()
{
    static RegistryStore store(defaultPath());
    return store;
}

RegistryStore::RegistryStore(const QString& filePath) : m_path(filePath) { reload(); }

RegistryStore::~RegistryStore() = default;

std::unique_ptr<RegistryStore::Node> RegistryStore::parse(const QString& text, QStringList* problems)
{
    auto root = std::make_unique<Node>();
    root->name = kHive;

    // Continued lines joined first (a line ending in "\" goes on in the next one).
    QStringList lines;
    QStringList lineNumbers;
    joinContinuedLines(text, lines, lineNumbers);

    auto problem = [&](int i, const QString& why) {
        if (problems)
            problems->append(QStringLiteral("line %1: %2: %3").arg(lineNumbers[i], why, lines[i].left(200)));
    };

    Node* current = nullptr;
    bool headerSeen = false;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (i == 0 && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')))
            continue;
        if (!headerSeen) {
            headerSeen = true;
            if (t == kHeader || t == QLatin1String("REGEDIT4"))
                continue;
            problem(i, QStringLiteral("missing header"));
        }
        if (t.startsWith(QLatin1Char('['))) {
            current = nullptr;
            if (!t.endsWith(QLatin1Char(']')) || t.startsWith(QLatin1String("[-"))) {
                problem(i, QStringLiteral("unreadable key"));
                continue;
            }
            QStringList path = splitKeyPath(t.mid(1, t.size() - 2));
            if (path.isEmpty() || !(sameName(path[0], kHive) || sameName(path[0], QStringLiteral("HKCU")))) {
                problem(i, QStringLiteral("key outside HKEY_CURRENT_USER"));
                continue;
            }
            path.removeFirst();
            if (path.size() > kMaxKeyDepth) {
                problem(i, QStringLiteral("key nested too deep"));
                continue;
            }
            current = root->make(path);
            continue;
        }
        if (!current) {
            problem(i, QStringLiteral("value outside a key"));
            continue;
        }
        QString name;
        int pos = 0;
        if (t.startsWith(QLatin1Char('@'))) {
            pos = 1;
        } else {
            auto n = readQuoted(t, pos);
            if (!n) {
                problem(i, QStringLiteral("unreadable value name"));
                continue;
            }
            name = *n;
        }
        while (pos < t.size() && t[pos].isSpace())
            ++pos;
        if (pos >= t.size() || t[pos] != QLatin1Char('=')) {
            problem(i, QStringLiteral("missing '='"));
            continue;
        }
        auto v = readData(t.mid(pos + 1).trimmed());
        if (!v) {
            problem(i, QStringLiteral("unreadable value"));
            continue;
        }
        current->set(name, *v);
    }
    return root;
}

QString RegistryStore::serialize(const Node& root)
{
    QString out = kHeader + QStringLiteral("\n");
    std::function<void(const Node&, const QString&)> walk = [&](const Node& n, const QString& path) {
        if (!path.isEmpty()) {
            out += QStringLiteral("\n[") + kHive + QLatin1Char('\\') + path + QStringLiteral("]\n");
            for (const auto& [name, v] : n.values) {
                const QString lhs = (name.isEmpty() ? QStringLiteral("@") : quote(name)) + QLatin1Char('=');
                switch (v.type) {
                case RegType::String:
                    if (hasControlChars(v.text)) {
                        QByteArray utf16(reinterpret_cast<const char*>(v.text.utf16()), v.text.size() * 2);
                        utf16.append(2, '\0');
                        out += hexList(lhs + QStringLiteral("hex(1):"), utf16);
                    } else {
                        out += lhs + quote(v.text);
                    }
                    break;
                case RegType::Integer:
                    out += lhs + QStringLiteral("dword:%1").arg(v.number, 8, 16, QLatin1Char('0'));
                    break;
                case RegType::Binary:
                    out += hexList(lhs + QStringLiteral("hex:"), v.bytes);
                    break;
                }
                out += QLatin1Char('\n');
            }
        }
        for (const auto& c : n.children)
            walk(*c, path.isEmpty() ? c->name : path + QLatin1Char('\\') + c->name);
    };
    walk(root, QString());
    return out;
}

std::unique_ptr<RegistryStore::Node> RegistryStore::readFile(QStringList* problems, bool* existed) const
{
    QFile f(m_path);
    *existed = f.exists();
    if (!*existed || !f.open(QIODevice::ReadOnly)) {
        if (*existed && problems)
            problems->append(QStringLiteral("cannot read %1: %2").arg(m_path, f.errorString()));
        auto root = std::make_unique<Node>();
        root->name = kHive;
        return root;
    }
    return parse(decode(f.readAll()), problems);
}

QString RegistryStore::decode(const QByteArray& data)
{
    if (data.startsWith("\xFF\xFE"))
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(data.constData() + 2), (data.size() - 2) / 2);
    return QString::fromUtf8(data);
}

namespace {
// Creates the folders of `dir` that are missing, each open to its owner only (0700). Folders that
// exist are left as they are: they may be shared on purpose (~/.config holds other programs' files).
void makePrivateFolders(const QString& dir)
{
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    QString path;
    for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(path);
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return;  // the write that follows reports why
    }
}

// Holds an exclusive lock on "<file>.lock" for the life of the object (released by the kernel
// even when the process dies). A writer creates the folder first: on a fresh account the folder
// does not exist yet, and the first writes of instances started together must be locked too.
class FileLock {
public:
    enum Purpose { Reading, Writing };
    explicit FileLock(const QString& path, Purpose purpose = Reading)
        : m_fd(openLockFile(path, purpose))
    {
        if (m_fd)
            while (::flock(m_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    static int openLockFile(const QString& path, Purpose purpose)
    {
        if (purpose == Writing)
            makePrivateFolders(QFileInfo(path).absolutePath());
        return ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }

    UniqueFd m_fd;
};

// The temporary file a write goes to before it is renamed over the settings file: removed again
// on every way out unless the rename took it.
class TempFile {
public:
    explicit TempFile(const QString& path) : m_name(QFile::encodeName(path)) {}
    ~TempFile()
    {
        if (!m_kept)
            ::unlink(m_name.constData());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const QByteArray& name() const { return m_name; }
    void kept() { m_kept = true; }

private:
    QByteArray m_name;
    bool m_kept = false;
};

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Keeps the settings file as it was beside it, open to its owner only; the copy's path, or an
// empty text when none could be made. With `moveWhenUnreadable` a file that cannot be copied (it
// cannot be read) is moved aside instead, so that writing the settings anew loses nothing of it;
// anything but a plain file (a folder in its place) is left where it is and the write fails.
QString keepAside(const QString& path, bool moveWhenUnreadable)
{
    const QString backup = path + QStringLiteral(".unreadable-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmsszzz"));
    const bool kept = QFile::copy(path, backup) ||
                      (moveWhenUnreadable && QFileInfo(path).isFile() && !QFileInfo(path).isSymLink() &&
                       ::rename(QFile::encodeName(path).constData(), QFile::encodeName(backup).constData()) == 0);
    if (!kept)
        return {};
    QFile::setPermissions(backup, QFile::ReadOwner | QFile::WriteOwner);
    return backup;
}
} // namespace

void RegistryStore::reload()
{
    QStringList problems;
    bool existed = false;
    std::unique_ptr<Node> tree;
    {
        FileLock lock(m_path);
        tree = readFile(&problems, &existed);
    }
    m_root = std::move(tree);
    m_problems = problems;
    m_backupPath.clear();
    if (!problems.isEmpty()) {
        // Keep the file as it was, so nothing that could not be read is lost when it is rewritten.
        m_backupPath = keepAside(m_path, false);
        qCWarning(lcRegistry).noquote() << "registry file" << m_path << "was read only in part; a copy is kept in"
                                        << (m_backupPath.isEmpty() ? QStringLiteral("(no copy could be made)") : m_backupPath);
        for (const QString& p : problems)
            qCWarning(lcRegistry).noquote() << "  " << p;
    }
}

void RegistryStore::writeOut(const Node& tree)
{
    const QFileInfo info(m_path);
    makePrivateFolders(info.absolutePath());
    const QByteArray data = serialize(tree).toUtf8();
    const QString tmpPath = m_path + QStringLiteral(".tmp%1").arg(::getpid());
    UniqueFd fd(::open(QFile::encodeName(tmpPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        throw ERegistryError(QStringLiteral("cannot write %1: %2").arg(tmpPath, errnoText(errno)));
    TempFile tmp(tmpPath);
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ERegistryError(QStringLiteral("cannot write %1: %2").arg(tmpPath, errnoText(errno)));
        done += n;
    }
    if (::fsync(fd.get()) != 0)
        throw ERegistryError(QStringLiteral("cannot write %1: %2").arg(m_path, errnoText(errno)));
    fd.reset();
    if (::rename(tmp.name().constData(), QFile::encodeName(m_path).constData()) != 0)
        throw ERegistryError(QStringLiteral("cannot write %1: %2").arg(m_path, errnoText(errno)));
    tmp.kept();
    // The rename itself reaches the disk with the folder.
    if (UniqueFd dir(::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
}

// Applies `change` to the tree in memory and then to the file: under the lock the file is read
// again, the change applied to what it holds now, and the result written back.
template <typename F>
auto RegistryStore::mutate(F&& change)
{
    if (m_batchDepth > 0) {
        if (!m_batchTree) {
            // Work on a copy so a failed batch leaves the shown state as the file has it.
            QStringList ignored;
            m_batchTree = parse(serialize(*m_root), &ignored);
        }
        m_batchChanges.emplace_back([change](Node& root) { change(root); });
        return change(*m_batchTree);
    }
    FileLock lock(m_path, FileLock::Writing);
    std::unique_ptr<Node> fresh = freshTree();
    using R = decltype(change(*fresh));
    if constexpr (std::is_void_v<R>) {
        change(*fresh);
        writeOut(*fresh);
        m_root = std::move(fresh);
    } else {
        R r = change(*fresh);
        writeOut(*fresh);
        m_root = std::move(fresh);
        return r;
    }
}

// The tree as the file holds it now (the caller holds the lock). A file that has become
// unreadable is not read: the state in memory is written over it, and the file kept aside first.
std::unique_ptr<RegistryStore::Node> RegistryStore::freshTree()
{
    QStringList problems;
    bool existed = false;
    std::unique_ptr<Node> fresh = readFile(&problems, &existed);
    if (!problems.isEmpty()) {
        const QString backup = keepAside(m_path, true);
        qCWarning(lcRegistry).noquote() << "registry file" << m_path << "has become unreadable; a copy is kept in"
                                        << (backup.isEmpty() ? QStringLiteral("(no copy could be made)") : backup);
        problems.clear();
        fresh = parse(serialize(*m_root), &problems);
    }
    return fresh;
}

bool RegistryStore::keyExists(const QString& key) const
{
    return view().find(splitKeyPath(key)) != nullptr;
}

QStringList RegistryStore::subKeyNames(const QString& key) const
{
    QStringList out;
    if (Node* n = view().find(splitKeyPath(key)))
        for (const auto& c : n->children)
            out << c->name;
    return out;
}

QStringList RegistryStore::valueNames(const QString& key) const
{
    QStringList out;
    if (Node* n = view().find(splitKeyPath(key)))
        for (const auto& v : n->values)
            out << v.first;
    return out;
}

std::optional<RegValue> RegistryStore::value(const QString& key, const QString& name) const
{
    if (Node* n = view().find(splitKeyPath(key)))
        for (const auto& [vn, v] : n->values)
            if (sameName(vn, name))
                return v;
    return std::nullopt;
}

namespace {
// A name the file cannot hold: a control character (a line break above all) would split the key
// or value line and leave the rest of the file unreadable.
void checkName(const QString& name)
{
    if (!hasControlChars(name))
        return;
    QString shown = name;
    for (QChar& c : shown)
        if (c.unicode() < 0x20)
            c = QLatin1Char('?');
    throw ERegistryError(QStringLiteral("cannot store \"%1\": a key or value name cannot hold control characters").arg(shown));
}
} // namespace

void RegistryStore::createKey(const QString& key)
{
    const QStringList path = splitKeyPath(key);
    for (const QString& p : path)
        checkName(p);
    mutate([=](Node& root) { root.make(path); });
}

void RegistryStore::setValue(const QString& key, const QString& name, const RegValue& v)
{
    const QStringList path = splitKeyPath(key);
    for (const QString& p : path)
        checkName(p);
    checkName(name);
    mutate([=](Node& root) { root.make(path)->set(name, v); });
}

bool RegistryStore::deleteValue(const QString& key, const QString& name)
{
    if (!valueExists(key, name) && m_batchDepth == 0)
        return false;
    const QStringList path = splitKeyPath(key);
    return mutate([=](Node& root) {
        Node* n = root.find(path);
        if (!n)
            return false;
        auto it = std::find_if(n->values.begin(), n->values.end(), [&](const auto& p) { return sameName(p.first, name); });
        if (it == n->values.end())
            return false;
        n->values.erase(it);
        return true;
    });
}

bool RegistryStore::deleteKey(const QString& key)
{
    QStringList path = splitKeyPath(key);
    if (path.isEmpty() || (!keyExists(key) && m_batchDepth == 0))
        return false;
    const QString last = path.takeLast();
    return mutate([=](Node& root) {
        Node* parent = root.find(path);
        if (!parent)
            return false;
        auto it = std::find_if(parent->children.begin(), parent->children.end(), [&](const auto& c) { return sameName(c->name, last); });
        if (it == parent->children.end())
            return false;
        parent->children.erase(it);
        return true;
    });
}

QString RegistryStore::readString(const QString& key, const QString& name, const QString& def) const
{
    auto v = value(key, name);
    return v && v->type == RegType::String ? v->text : def;
}

qint32 RegistryStore::readInteger(const QString& key, const QString& name, qint32 def) const
{
    auto v = value(key, name);
    return v && v->type == RegType::Integer ? static_cast<qint32>(v->number) : def;
}

QByteArray RegistryStore::readBinary(const QString& key, const QString& name, const QByteArray& def) const
{
    auto v = value(key, name);
    return v && v->type == RegType::Binary ? v->bytes : def;
}

bool RegistryStore::readBool(const QString& key, const QString& name, bool def) const
{
    auto v = value(key, name);
    return v && v->type == RegType::Integer ? v->number != 0 : def;
}

RegistryStore::Batch::Batch(RegistryStore& s) : m_store(s) { ++m_store.m_batchDepth; }

void RegistryStore::Batch::commit()
{
    if (m_done)
        return;
    m_done = true;
    if (--m_store.m_batchDepth > 0 || !m_store.m_batchTree)
        return;
    m_store.m_batchTree.reset();
    auto changes = std::move(m_store.m_batchChanges);
    m_store.m_batchChanges.clear();
    FileLock lock(m_store.m_path, FileLock::Writing);
    std::unique_ptr<Node> fresh = m_store.freshTree();
    for (const auto& change : changes)
        change(*fresh);
    m_store.writeOut(*fresh);
    m_store.m_root = std::move(fresh);
}

RegistryStore::Batch::~Batch() noexcept(false)
{
    if (!m_done) {
        if (std::uncaught_exceptions() > 0) {
            m_done = true;
            if (--m_store.m_batchDepth == 0) {
                m_store.m_batchTree.reset();
                m_store.m_batchChanges.clear();
            }
            return;
        }
        commit();
    }
}
