#pragma once

#include <QString>
#include <QtGlobal>

// How far the transfer of one entry has got, as its method tells it: the phase it is in, how much
// of that phase is done, and what reached the device. The download run keeps one for the entry
// under way and shows it to whoever watches (the standard error of an unattended run); a method
// reports what it knows and leaves the rest. Every member has a default that does nothing, so an
// engine reports into none() when nobody watches.
class TransferProgress {
public:
    // What a phase counts. A method that knows bytes reports bytes; a phase whose length is not
    // known (a search, a wait for the device) has total 0.
    enum class Unit { Bytes, Records, Blocks };

    virtual ~TransferProgress() = default;

    // A new phase ("erase", "program", "verify", "transfer"...) of `total` units; done is 0.
    virtual void phase(const QString& /*name*/, qint64 /*total*/, Unit /*unit*/ = Unit::Bytes) {}
    // Units of the current phase done so far (never more than its total).
    virtual void advance(qint64 /*done*/) {}
    // The serial line's rate in bit/s that the transfer runs at (0: no serial line, e.g. USB, UDP).
    virtual void lineRate(qint64 /*bitsPerSecond*/) {}
    // Bytes of the image that the device has taken into its memory.
    virtual void written(qint64 /*bytes*/) {}
    // The device's memory was read back (or checked by the device) and matched the image.
    virtual void verified(bool /*on*/) {}

    // The one that reports nowhere.
    static TransferProgress& none();
};

inline TransferProgress& TransferProgress::none()
{
    static TransferProgress silent;
    return silent;
}
