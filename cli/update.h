// The update of an archive by a, r and d, as one transaction: the place of
// the archive once symbolic links are followed, the lock of the updates in
// its directory, the temporary archive written beside it, and the rename
// that puts the complete new archive in the old one's place.
//
// The new archive takes the old one's place with a single rename, only
// after it was written and closed without error (and flushed to the disk,
// unless JOV_NO_SYNC says otherwise). Until then the transaction, or the
// exit and signal handlers when the process ends before it goes, removes
// the unfinished temporary archive, so a fatal error or an interrupt
// leaves the old archive as it was. The archive changed is a regular file
// (or none yet); the temporary archive is private to its owner until it is
// complete.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

#include "archive/archive.h"
#include "archive_run.h"
#include "text/text_stream.h"

namespace jov {

// Where the archive of a, r or d lies once symbolic links are followed, and
// what it was before the update.
struct ArchivePlace {
    std::string prefix;         // its directory with the final '/'; "" for the current one
    std::string entry;          // its name in that directory
    bool existed = false;       // an old archive was opened
    struct stat old_status {};  // the old archive's owner, group and mode
};

inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One update of one archive. The signal and exit handlers reach the
// active one through a pointer of update.cpp's: the one piece of state of
// the program outside its objects, since a handler cannot be given
// parameters. At most one transaction is active at a time.
class UpdateTransaction {
public:
    // Finds the place of archive_name, takes the lock of its directory
    // (waiting for another update that holds it), and removes the
    // temporary archives that killed runs left there. umask is the
    // process's, read at the program's start: a new archive's mode comes
    // from it.
    UpdateTransaction(const char* archive_name, mode_t umask);
    // Removes an unfinished temporary archive and lets go of the lock.
    ~UpdateTransaction();
    UpdateTransaction(const UpdateTransaction&) = delete;
    UpdateTransaction& operator=(const UpdateTransaction&) = delete;

    ArchivePlace& place() { return place_; }
    const ArchivePlace& place() const { return place_; }
    // The old archive, from its start, without following a link or waiting
    // on a FIFO; -1 when it cannot be opened (errno tells why).
    int open_old_archive() const;
    // The old archive once more (for r's reading ahead of the member loop,
    // and for the look for a second archive); null when what stands there
    // now is not the file opened first.
    std::FILE* reopen_old_archive() const;
    // The lock file as device and inode, while it is held.
    std::optional<std::pair<dev_t, ino_t>> lock_identity() const;

    // Creates the temporary archive and opens out on it, with the title of
    // archive_name; the exit and signal handlers remove it from then on.
    void open_temp_archive(TextStream& out, const char* archive_name);
    // Ends the new archive in out, checks that it was written (and, unless
    // JOV_NO_SYNC is set, that it reached the disk), and renames it into
    // the old archive's place; a failure after the archive was complete
    // sets run.member_failed.
    void finish(Run& run, const char* archive_name);

    // For the handlers: the temporary archive and the lock file go.
    void remove_files_on_signal() const;
    void remove_temp_archive();

private:
    // The lock of the updates in a directory: a file there, which exists
    // only while an update holds it (or after a run that was killed).
    static constexpr const char* LOCK_ENTRY = ".jov.lock";

    void find_place(const char* archive_name);
    void lock(const char* archive_name);
    void release_lock();
    void remove_leftover_temps() const;
    mode_t final_mode(int fd) const;
    std::string keep_new_archive(const std::string& temp_entry) const;
    bool flush_directory(const std::string& entry) const;
    void flush_directory_or_report(Run& run, const char* archive_name, const std::string& entry, bool in_place) const;

    ArchivePlace place_;
    mode_t umask_;
    // The directory that holds the archive (the temporary archive is
    // created, renamed and removed through it), or -1.
    int directory_ = -1;
    // The lock file in that directory while it is held, or -1.
    int lock_ = -1;
    // The name of an unfinished temporary archive in that directory, or ""
    // (a fixed array: the signal handler may not allocate).
    char temp_entry_[32] = {};
};

}  // namespace jov
