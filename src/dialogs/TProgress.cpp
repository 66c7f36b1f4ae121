/*
 * Shows how far a TPS or LPC transfer has got, with a text, a bar and a Cancel button in a small
 * tool window. applyMessage turns the progress messages into changes of caption, bar and
 * visibility: a start sets the range and shows the window, a step moves the bar through stepIt, an
 * end hides it. The bar itself keeps the count, so the step texts read their position back from
 * it.
 */
#include "dialogs/TProgress.h"

#include "core/LanguageSelect.h"
#include "core/ProgressMessages.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <climits>

TProgress::TProgress(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Progress"));
    setWindowTitle(QStringLiteral("Debugger"));
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setStyleHint(QFont::SansSerif);
    f.setItalic(true);
    setFont(f);
    resize(360, 80);

    lAction = new QLabel(this);
    lAction->setObjectName(QStringLiteral("lAction"));
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
    // The click is only passed on as a signal; it neither hides the window nor touches the bar.
    connect(ButtonCancel, &QPushButton::clicked, this, &TProgress::cancelRequested);
    auto* l = new QVBoxLayout(this);
    l->addWidget(lAction);
    l->addWidget(ProgressBar1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonCancel);
    l->addLayout(buttons);
}

QString TProgress::translate(const QString& key) const { return language ? language->translate(key) : key; }

void TProgress::doPositioning()
{
    if (xpos == -1)
        move(100, 100);
    else
        move(xpos, ypos);
}

bool TProgress::isMarquee() const { return ProgressBar1->minimum() == 0 && ProgressBar1->maximum() == 0; }

void TProgress::stepIt()
{
    // QProgressBar ignores a value above its maximum, so the cap lets a step that would overshoot
    // still fill the bar.
    ProgressBar1->setValue(qMin(ProgressBar1->value() + m_step, ProgressBar1->maximum()));
}

bool TProgress::applyMessage(int msg, qint64 wParam, qint64 lParam, const TProgressTexts& texts)
{
    switch (msg) {
    case WM_PROGRESS_START: {
        if (lParam == progressTps) {
            setWindowTitle(translate(QStringLiteral("tps.caption.update")));
            lAction->setText(translate(QStringLiteral("tps.download.initialize")));
        } else if (lParam == progressLpc) {
            setWindowTitle(translate(QStringLiteral("lpc.caption.update")));
            lAction->setText(translate(QStringLiteral("lpc.download.initialize")));
        }
        m_step = 1;
        // Setting the range leaves the indeterminate style (a range of 0..0).
        ProgressBar1->setRange(0, static_cast<int>(qBound<qint64>(0, wParam, qint64(INT_MAX))));
        // Set after the range, because an old position that fits the new range would stay. A total
        // of 0 or less gives 0..0 above, so the bar then runs in the indeterminate style.
        ProgressBar1->setValue(0);
        show();
        return true;
    }
    case WM_PROGRESS_STEP:
        if (lParam == progressTps) {
            if (wParam == 0) {
                stepIt();
                // Read after the step, so the first block shows as 1; the total is the sender's
                // block count, not the bar's maximum.
                lAction->setText(texts.tpsTransferText + QLatin1Char(' ') + QString::number(ProgressBar1->value()) + QStringLiteral(" of ") +
                                 QString::number(texts.tpsBlockCount));
            }
        } else if (lParam == progressLpc) {
            stepIt();
            // The phase with how far it is, in the bar's own figures.
            lAction->setText(texts.lpcTransferText + QLatin1Char(' ') + QString::number(ProgressBar1->value()) + QStringLiteral(" of ") +
                             QString::number(ProgressBar1->maximum()));
        }
        return true;
    case WM_PROGRESS_END:
        hide();
        return true;
    case WM_PROGRESS_MARQUEE:
        ProgressBar1->setRange(0, 0);
        return true;
    case WM_PROGRESS_COMPLETE:
        // Fills the bar but leaves the window up; WM_PROGRESS_END hides it.
        ProgressBar1->setValue(ProgressBar1->maximum());
        return true;
    default:
        return false;
    }
}
