#include "engine/service/failure_text.h"

#include <cerrno>
#include <cstring>

#include "engine/runtime/error_list.h"
#include "engine/runtime/loc_cache.h"

namespace VH {

namespace {

std::string words(const char* text)
{
    return tr_cstr(text);
}

// The system's own words for the error go before the text's full stop.
std::string withSystemError(const char* text, int sysError)
{
    std::string out = words(text);
    if (sysError == 0)
        return out;
    const bool stop = !out.empty() && out.back() == '.';
    if (stop)
        out.pop_back();
    return out + " (" + strerror(sysError) + ")" + (stop ? "." : "");
}

// A file recovered in part or not at all, by what the engine recorded as
// its cause.
std::string partialFileText(int status, int sysError, int cause)
{
    switch (cause) {
    case kCauseOverwritten:
        return words("The file was overwritten by a newer file: nothing of it could be recovered.");
    case kCauseUnreadable:
        return withSystemError("The card could not be read where the file lies.", sysError);
    default:
        break;
    }
    // The file system names places past the medium's end: a cut image or a
    // card that reports less than it held.
    if (status == -18)
        return words("The file lies past the end of the card: the card (or its image) is shorter than its "
                     "file system says.");
    if (cause == kCauseBadStart || cause == kCausePastEnd)
        return words("The file runs past the end of the card (or its image): only its first part was "
                     "recovered.");
    if (status == -20)
        return withSystemError("The card could not be read where the file lies.", sysError);
    // No cause recorded: the data found on the card ended before the
    // file's size (a deleted file whose space was partly taken again).
    return words("Only the first part of the file could be found on the card.");
}

}  // namespace

int recoveryCause()
{
    static const uint32_t kCauses[] = {kCauseUnreadable, kCauseOverwritten, kCauseBadStart, kCausePastEnd};
    return error_list_newest_site(kCauses, sizeof kCauses / sizeof kCauses[0]);
}

std::string failureText(FailedWork work, int status, int sysError, int64_t mediaSize, int64_t unreadableBlocks,
                        int cause)
{
    const bool scan = work == FailedWork::Scan;
    if (status == 0 || status == -5)
        return {};
    // The engine had no medium for the card: its device could not be
    // opened, which formatting needs to write the whole card.
    if (work == FailedWork::Format && status == -7)
        return words("The card's device could not be opened. Formatting writes to the whole card: an "
                     "administrator can format it, or give your user write access to the card's device.");
    if (status == -30)
        return words(scan ? "The card was removed during the scan." : "The card was removed during the recovery.");
    if (sysError == ENOSPC || sysError == EDQUOT)
        return words(scan ? "The disk that holds the scan's working files is full."
                          : "The destination disk is full. Free some space on it or choose another folder.");
    switch (status) {
    case -1:
        return withSystemError(scan ? "The scan could not be completed."
                                    : "The file could not be made in the destination folder: the folder may refuse "
                                      "its name.",
                               sysError);
    case -3:
        return withSystemError(scan ? "The scan's working files could not be written."
                                    : "The recovered file could not be written into the destination folder.",
                               sysError);
    case -4:
        if (scan && mediaSize == 0)
            return words("The card is empty: it holds no data to scan.");
        if (scan)
            return withSystemError("The card could not be opened for reading.", sysError);
        return withSystemError("The destination folder could not be used.", sysError);
    case -7:
        return words("The card is no longer there.");
    case -10:
        return words("There was not enough memory.");
    case -18:
    case -20:
    case -34:
        if (scan)
            return withSystemError("The card could not be read to its end.", sysError);
        return partialFileText(status, sysError, cause);
    case -12:
        return words(scan ? "The scan's results are no longer there." : "The file is no longer among the scan's "
                                                                         "results: scan the card again.");
    case -15:
        return words(scan ? "The engine does not know this kind of scan."
                          : "The engine does not know how to recover this kind of item.");
    case -36:
        if (scan && unreadableBlocks > 0)
            return std::to_string(unreadableBlocks) +
                   words(unreadableBlocks == 1
                             ? " block of the card could not be read: files that touch it may be damaged."
                             : " blocks of the card could not be read: files that touch them may be damaged.");
        return words(scan ? "Some blocks of the card could not be read: files that touch them may be damaged."
                          : "Parts of the card could not be read.");
    case -37:
        return words("The destination folder holds too many files of that name.");
    case -38:
        return words("The card has no file system that the deleted-files scan reads.");
    case -39:
        return words("Too many scans are open.");
    case -40:
        // The scan's own database of what it found, in the working files.
        return withSystemError("The scan's catalog could not be written or read.", sysError);
    case -41:
        return words("The card could not be found or unmounted.");
    default:
        break;
    }
    if (sysError != 0)
        return strerror(sysError);
    return {};
}

bool failureEndsRecovery(int status)
{
    switch (status) {
    case -3:   // the destination could not be written (full, gone, read-only)
    case -4:   // the destination folder could not be used
    case -7:   // no card
    case -10:  // no memory
    case -30:  // the card was removed
        return true;
    default:
        return false;
    }
}

}  // namespace VH
