#pragma once

#include <QString>
#include <stdexcept>

// The one exception type of the program. The text may be a translation key: whoever catches it
// and shows it to the user translates it first.
class EQvtError : public std::runtime_error {
public:
    explicit EQvtError(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}
    const QString& text() const noexcept { return m_text; }

private:
    QString m_text;
};
