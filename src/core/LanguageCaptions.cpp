// The captions part of the localization service: the only part that knows widgets, so it lives in
// the widget half of the core library and programs without windows never link it.
#include "core/LanguageSelect.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>

namespace {

// Sets the caption of one part by its kind; parts of other kinds keep theirs.
void applyCaption(QObject* o, const QString& text)
{
    if (auto* a = qobject_cast<QAction*>(o)) {
        const auto owners = a->associatedObjects();
        const bool inMenu = std::any_of(owners.begin(), owners.end(), [](QObject* w) { return qobject_cast<QMenu*>(w); });
        if (inMenu)
            a->setText(text);
        return;
    }
    if (auto* m = qobject_cast<QMenu*>(o)) {
        m->setTitle(text);
        return;
    }
    auto* w = qobject_cast<QWidget*>(o);
    if (!w)
        return;
    if (w->isWindow()) {
        if (!w->windowTitle().isEmpty())
            w->setWindowTitle(text);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        if (!b->text().isEmpty())
            b->setText(text);
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        if (!l->text().isEmpty())
            l->setText(text);
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        if (!g->title().isEmpty())
            g->setTitle(text);
    } else if (auto* stack = w->parentWidget()) {
        // A tab sheet: a page of a tab widget (its parent is the tab widget's page stack).
        if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget())) {
            const int idx = tabs->indexOf(w);
            if (idx >= 0 && !tabs->tabText(idx).isEmpty())
                tabs->setTabText(idx, text);
        }
    }
}

} // namespace

void LanguageSelect::initCaptions(QObject* component, const QString& lang)
{
    readFile(lang.isEmpty() ? defaultLangStr : lang);
    if (!component)
        return;
    if (auto* w = qobject_cast<QWidget*>(component); w && w->isWindow())
        w->setWindowTitle(translate(component->objectName()));
    const auto parts = component->findChildren<QObject*>();
    for (QObject* o : parts) {
        const QString name = o->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1Char('N')) || name.startsWith(QLatin1String("qt_")))
            continue;
        applyCaption(o, translate(name));
    }
}


namespace {
const char* const kCaptionKey = "captionKey";
}

void LanguageSelect::setCaptionKey(QObject* part, const char* key) { part->setProperty(kCaptionKey, QString::fromLatin1(key)); }

void LanguageSelect::applyCaptionKeys(QObject* root) const
{
    // The keyed parts are listed first: setting a caption may delete helpers of a part (a label's
    // text control), which a list of all children would still hold.
    QList<QPair<QPointer<QObject>, QString>> keyedParts;
    QList<QObject*> all = root->findChildren<QObject*>();
    all.prepend(root);
    for (QObject* o : std::as_const(all))
        if (const QString key = o->property(kCaptionKey).toString(); !key.isEmpty())
            keyedParts.append({o, key});
    for (const auto& [o, key] : std::as_const(keyedParts)) {
        if (!o)
            continue;
        const QString text = textOr(this, key, QString());
        if (text.isNull())
            continue;
        if (auto* a = qobject_cast<QAction*>(o)) {
            a->setText(text);
        } else if (auto* m = qobject_cast<QMenu*>(o)) {
            m->setTitle(text);
        } else if (auto* b = qobject_cast<QAbstractButton*>(o)) {
            b->setText(text);
        } else if (auto* l = qobject_cast<QLabel*>(o)) {
            l->setText(text);
        } else if (auto* g = qobject_cast<QGroupBox*>(o)) {
            g->setTitle(text);
        } else if (auto* e = qobject_cast<QPlainTextEdit*>(o)) {
            e->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        } else if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) {
            w->setWindowTitle(text);
        } else if (w && w->parentWidget()) {
            if (auto* tabs = qobject_cast<QTabWidget*>(w->parentWidget()->parentWidget()); tabs && tabs->indexOf(w) >= 0)
                tabs->setTabText(tabs->indexOf(w), text);
        }
    }
}
