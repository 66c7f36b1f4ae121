// The captions part of the localization service: the only part that knows widgets, so it lives in
// the widget half of the core library and programs without windows never link it.
#include "core/LanguageSelect.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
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

