/*
 * Turns a block's result code into the next step and into the reason text's key; the retry count
 * belongs to the caller.
 */
#include "methods/tps/TftpRepetition.h"

namespace TftpRepetition {

Action onResult(int result, int& blockRetry)
{
    if (result == resultAcknowledged) {
        blockRetry = 0;
        return Action::Next;
    }
    // Counts 0 to 3 allow a resend and become 1 to 4; at 4 the block is given up and the count
    // stays.
    if (blockRetry < kMaxRepetitions) {
        ++blockRetry;
        return Action::Resend;
    }
    return Action::GiveUp;
}

QString reasonKey(int result)
{
    switch (result) {
    case resultOtherBlock:
    case resultOtherBlockOnInit:
        return QStringLiteral("tftp.error.invalid.data_packet.lost");
    case resultBadChecksum:
        return QStringLiteral("tftp.error.UDP.checksum.ERROR");
    case resultNoAnswer:
        return QStringLiteral("tftp.error.no.answer");
    default:
        return {};
    }
}

}  // namespace TftpRepetition
