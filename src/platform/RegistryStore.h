#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The program's persistent settings: a tree of keys holding typed values, kept in one text file in
// the format of a Windows registry export (".reg"). Key and value names are compared without
// regard to case and written as they were first given. Every change is written at once, under a
// lock and atomically (temporary file, then rename), after re-reading the file, so that a second
// instance's changes are kept and a crash never leaves a half-written file.
//
// Key paths are backslash-separated and relative to HKEY_CURRENT_USER, e.g.
// "SOFTWARE\Kestrova\Quorvane\Files"; a leading backslash is allowed.

class ERegistryError;

enum class RegType { String, Integer, Binary };

struct RegValue {
    RegType type = RegType::String;
    QString text;       // String
    quint32 number = 0; // Integer (a dword; booleans are stored as 0/1)
    QByteArray bytes;   // Binary

    static RegValue ofString(const QString& s) { RegValue v; v.type = RegType::String; v.text = s; return v; }
    static RegValue ofInteger(qint64 n) { RegValue v; v.type = RegType::Integer; v.number = static_cast<quint32>(n); return v; }
    static RegValue ofBinary(const QByteArray& b) { RegValue v; v.type = RegType::Binary; v.bytes = b; return v; }
    bool operator==(const RegValue&) const = default;
};

class RegistryStore {
public:
    static constexpr const char* kProgramKey = "SOFTWARE\\Kestrova\\Quorvane";

    // The file named by QVT_REGISTRY, else $XDG_CONFIG_HOME/Kestrova/Quorvane.reg (~/.config/...).
    static QString defaultPath();
    // One store per process for the default path; every window of the program shares it.
    static RegistryStore& shared();

    explicit RegistryStore(const QString& filePath);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    const QString& filePath() const { return m_path; }
    // Lines of the file that could not be read at the last load (empty when all was read). When
    // there were any, the file as it was is kept beside it as backupPath().
    const QStringList& loadProblems() const { return m_problems; }
    const QString& backupPath() const { return m_backupPath; }

    void reload();

    bool keyExists(const QString& key) const;
    QStringList subKeyNames(const QString& key) const;
    QStringList valueNames(const QString& key) const;
    std::optional<RegValue> value(const QString& key, const QString& name) const;
    bool valueExists(const QString& key, const QString& name) const { return value(key, name).has_value(); }

    // Writes: each throws ERegistryError when the file cannot be written; the change is then not
    // kept in memory either.
    void createKey(const QString& key);
    void setValue(const QString& key, const QString& name, const RegValue& v);
    bool deleteValue(const QString& key, const QString& name);
    bool deleteKey(const QString& key);

    // Typed reads answer `def` when the value is missing or of another type.
    QString readString(const QString& key, const QString& name, const QString& def = {}) const;
    qint32 readInteger(const QString& key, const QString& name, qint32 def = 0) const;
    QByteArray readBinary(const QString& key, const QString& name, const QByteArray& def = {}) const;
    bool readBool(const QString& key, const QString& name, bool def = false) const;

    void writeString(const QString& key, const QString& name, const QString& v) { setValue(key, name, RegValue::ofString(v)); }
    void writeInteger(const QString& key, const QString& name, qint64 v) { setValue(key, name, RegValue::ofInteger(v)); }
    void writeBinary(const QString& key, const QString& name, const QByteArray& v) { setValue(key, name, RegValue::ofBinary(v)); }
    void writeBool(const QString& key, const QString& name, bool v) { setValue(key, name, RegValue::ofInteger(v ? 1 : 0)); }

    // Groups many writes into one write of the file (at the end of the outermost group).
    class Batch {
    public:
        explicit Batch(RegistryStore& s);
        ~Batch() noexcept(false);
        void commit(); // writes now; the destructor then does nothing
    private:
        RegistryStore& m_store;
        bool m_done = false;
    };

    // Parsing and writing of the text form, for tests and fuzzing. decode() turns the bytes of a
    // file into its text (UTF-16LE after its byte order mark, else UTF-8).
    struct Node;
    static QString decode(const QByteArray& data);
    // Keys deeper than this are not read (a hostile file could otherwise nest them so deep that
    // walking the tree runs out of stack).
    static constexpr int kMaxKeyDepth = 512;
    static std::unique_ptr<Node> parse(const QString& text, QStringList* problems);
    static QString serialize(const Node& root);
    static bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

private:
    template <typename F>
    auto mutate(F&& change);
    void writeOut(const Node& tree);
    std::unique_ptr<Node> readFile(QStringList* problems, bool* existed) const;
    std::unique_ptr<Node> freshTree();
    Node& view() const { return m_batchTree ? *m_batchTree : *m_root; }

    QString m_path;
    std::unique_ptr<Node> m_root;
    QStringList m_problems;
    QString m_backupPath;
    int m_batchDepth = 0;
    std::unique_ptr<Node> m_batchTree;
    std::vector<std::function<void(Node&)>> m_batchChanges;
};

// One key of the tree and its values, in the order they were first written.
struct RegistryStore::Node {
    QString name;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::pair<QString, RegValue>> values;

    Node* child(const QString& n) const
    {
        for (const auto& c : children)
            if (RegistryStore::sameName(c->name, n))
                return c.get();
        return nullptr;
    }
    Node* find(const QStringList& path)
    {
        Node* n = this;
        for (const QString& p : path)
            if (!(n = n->child(p)))
                return nullptr;
        return n;
    }
    Node* make(const QStringList& path)
    {
        Node* n = this;
        for (const QString& p : path) {
            Node* c = n->child(p);
            if (!c) {
                n->children.push_back(std::make_unique<Node>());
                c = n->children.back().get();
                c->name = p;
            }
            n = c;
        }
        return n;
    }
    void set(const QString& valueName, const RegValue& v)
    {
        for (auto& [n, val] : values)
            if (RegistryStore::sameName(n, valueName)) {
                val = v;
                return;
            }
        values.emplace_back(valueName, v);
    }
};

#include "platform/QvtError.h"
class ERegistryError : public EQvtError {
public:
    using EQvtError::EQvtError;
};
