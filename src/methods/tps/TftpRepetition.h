#pragma once

#include <QString>

// What happens after the device's answer to a block: the block result codes the update sends
// itself, and the rule that repeats a block until it has gone out five times.
namespace TftpRepetition {

enum Result {
    resultAcknowledged = 0,       // the block was acknowledged: go on with the next one
    resultOtherBlock = 1,         // an acknowledgement for another block arrived
    resultOtherBlockOnInit = 2,   // the same while the write request was outstanding
    resultBadChecksum = 99,       // the answer frame's checksum was wrong
    resultNoAnswer = 98,          // no whole answer frame within the receive time-out
};

constexpr int kMaxRepetitions = 4;  // a block goes out at most five times

enum class Action { Next, Resend, GiveUp };

// Applies the rule to `blockRetry` (the repetitions of the current block so far) and says what to do.
Action onResult(int result, int& blockRetry);

// The translation key of the reason given when a block is abandoned after `result`, or empty.
QString reasonKey(int result);

}  // namespace TftpRepetition
