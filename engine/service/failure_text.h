#pragma once
// The cause of a failed scan, recovery or format in words a user can act on, from
// the command's status and the newest system error it recorded. The
// window shows it under its own message, which carries the status.

#include <cstdint>
#include <string>

namespace VH {

enum class FailedWork { Scan, Recovery, Format };

// The engine's error-list sites that name why a file was recovered in part
// or not at all (status -34, or -18 for nothing at all).
enum RecoveryCause : int {
    kCauseUnreadable = 197,   // blocks where the file lies could not be read
    kCauseOverwritten = 199,  // a deleted file whose place a newer file took: nothing copied
    kCauseBadStart = 465,     // the file starts past the end of the card or its image
    kCausePastEnd = 466,      // the file runs past the end of the card or its image
};

// The newest of those causes the engine's error list holds, 0 for none.
int recoveryCause();

// mediaSize is the scanned medium's size (-1 when unknown); sysError an
// errno value, 0 for none; unreadableBlocks the blocks a completed scan
// could not read (-1 when unknown); cause a RecoveryCause, 0 for none.
// Empty for a user's abort and for a status the engine has no words for.
std::string failureText(FailedWork work, int status, int sysError, int64_t mediaSize, int64_t unreadableBlocks = -1,
                        int cause = 0);

// Whether a recovery's failure concerns the whole run (the destination, the
// card, memory), so that the next file would fail the same way, rather than
// the one file.
bool failureEndsRecovery(int status);

}  // namespace VH
