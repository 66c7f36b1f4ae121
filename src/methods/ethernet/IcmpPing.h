#pragma once

#include <QString>

// The texts of a ping's failures; each is followed by the system's message. The defaults are those
// of the UDP download window; the shell session's window has its own (shellSession()).
struct TPingErrorTexts {
    QString socket = QStringLiteral("Konnte Socket nicht erstellen\r\n");
    QString sendto = QStringLiteral("Fehler bei sendto\r\n");
    QString recv = QStringLiteral("Fehler bei recv\r\n");
    QString tooShort = QStringLiteral("Antwortpaket zu kurz");

    static TPingErrorTexts shellSession()
    {
        return {QStringLiteral("Not able to create socket\r\n"), QStringLiteral("Error on sendto\r\n"),
                QStringLiteral("Error on recv\r\n"), QStringLiteral("Reply packet too short")};
    }
};

// One ICMP echo to an IPv4 address: identifier 52719, the sequence number given, 32 data bytes of
// $05, up to `timeoutMs` for the reply. Returns the reply text: "Antwort in %d ms erhalten" with the
// round-trip time, "TimeOut", "Ziel nicht erreichbar", "Zeitlimit (TTL) überschritten",
// "Unbekannte Antwort: Typ %d", "Falsche Antwort-ID oder -Sequencenummer" or "Kann IPv6 nicht
// lesen.". A socket that cannot be created, a failed send or receive and a reply too short to hold
// the echo throw EQvtError with the texts above.
//
// Uses an ICMP ping socket where the system allows it, else a raw socket (root or CAP_NET_RAW). On
// a raw socket every ICMP packet of the host arrives, our own request on loopback among them: only
// replies from the address pinged, or error reports that quote our request, count. The wait runs
// the event loop.
QString icmpPing(const QString& address, quint16 sequence, int timeoutMs = 2000, const TPingErrorTexts& texts = {});
