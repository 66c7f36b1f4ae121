#pragma once

#include "methods/dfu/TDfuDownload.h"

#include <QString>

#include <functional>

class LanguageSelect;
class QWidget;

// A view of the DFU download for a caller without the wizard's pages: the error and finish pages
// are message boxes (MessageBox, so an unattended run answers them with their default and a test
// through its hook), progress goes to the status log, the status text to a function of the caller.
class TDfuMessageBoxView : public TDFUView {
public:
    explicit TDfuMessageBoxView(QWidget* parent = nullptr, LanguageSelect* language = nullptr)
        : m_parent(parent), m_language(language) {}

    std::function<void(const QString&)> onStatusText;
    static constexpr const char* kCaption = "USB DFU download";

    void memoAdd(const QString& line) override;
    void memoReplaceLast(const QString& line) override;
    void setTotalsizeLabel(const QString& text) override;
    void statusText(const QString& text) override;
    void showErrorPage(const QString& text) override;
    void showFinishPage(bool restarted, const QString& successKey, bool waitForUser) override;

private:
    QWidget* m_parent;
    LanguageSelect* m_language;
    QString m_lastProgress;
};
