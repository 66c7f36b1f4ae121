#pragma once

#include <QByteArray>
#include <QtGlobal>

class LpcIspSession;

// The flash maintenance commands a service technician gives by hand on a synchronised session
// (read, erase, blank check, signature, checksum). They run beside the download on the same
// session: its line, its reply reader and reply timer, its error reports and its view. Each
// command starts from ISP_READY and returns there when its reply is complete; a return code other
// than 0 ends the session like a download's.
class LpcMaintenance {
public:
    explicit LpcMaintenance(LpcIspSession& session) : m_s(session) {}

    // false when the session is not ready or the values are out of range (nothing is sent then).
    bool readFlash(quint32 start, quint32 count);
    bool eraseSectors(int first, int last);
    bool blankCheck(int first, int last);
    bool calcSignature(quint32 start, quint32 count);  // start 99: the whole flash ("Z")
    bool calcChecksum(quint32 start, quint32 count);

    // Whether the reply in the session's current state answers one of these commands.
    bool handles(int state) const;
    void handleReply();
    // The reply timer ran out in a maintenance state: true when that completes the command.
    bool timedOut();
    void reset() { m_checksum = false; }

private:
    bool ready() const;
    bool sectorsValid(int first, int last) const;
    bool sectorCommand(int first, int last, int state, const char* letter, int replyMs);
    void done();
    void blankCheckReply(int code);
    void readReply();
    void readUuLines();
    void groupReceived(bool good);

    LpcIspSession& m_s;
    bool m_checksum = false;       // the S under way is the "Calc Checksum" command
    quint32 m_readCount = 0;
    QByteArray m_readGroup;        // decoded bytes of the group under way
    int m_readLines = 0;           // its data lines
    int m_linesDone = 0;           // reply lines a read has taken
    int m_sectorFirst = 0, m_sectorLast = 0;
};
