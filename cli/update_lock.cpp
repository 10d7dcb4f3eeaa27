// The lock of the updates in an archive's directory.
//
// Two runs that change one archive must not both start from the same old
// archive, or the later rename drops what the earlier one added. So a run
// that changes an archive holds an exclusive flock on the lock file
// LOCK_ENTRY in the directory that holds it, from before it opens the old
// archive until its UpdateTransaction goes (or the process ends). A second
// run waits for it and then reads the archive the first one left. One lock
// for the directory covers an archive that does not exist yet, and every
// temporary archive there belongs to a run that holds it: updates of other
// archives in the same directory wait as well, and a run that holds it may
// take the temporaries it finds for dead runs'.
//
// Only a user who may write the directory can make the lock file, and it
// can be opened by its owner alone, or by the group or others where the
// directory lets them write: a reader cannot take the lock, as it could an
// flock on the directory itself. The holder removes the file before it lets
// go, so nothing stays behind; a run that waited on the file then finds
// that its name leads elsewhere, or nowhere, and tries again with a new
// one. A file left by a killed run is not locked, and the next run takes it.
// Readers take no lock: the rename shows them the old archive or the new
// one, whole.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "update.h"

namespace jov {

namespace {

// A held lock is tried again every 50 ms; after about a second of that the
// run says that it waits, and it gives up after JOV_LOCK_WAIT seconds.
constexpr long LOCK_RETRY_NANOSECONDS = 50'000'000;
constexpr int LOCK_QUIET_ATTEMPTS = 20;
constexpr long DEFAULT_LOCK_WAIT_SECONDS = 60;
constexpr long LONGEST_LOCK_WAIT_SECONDS = 100'000'000;  // over three years: no overflow below

enum class LockAttempt { held, busy, not_to_be_had, denied };

// The mode of the lock file: read and write for those who may write the
// directory, as far as the mode bits say.
mode_t lock_mode(int directory) {
    struct stat st;
    mode_t mode = 0600;
    if (fstat(directory, &st) != 0) return mode;
    if (st.st_mode & S_IWGRP) mode |= 0060;
    if (st.st_mode & S_IWOTH) mode |= 0006;
    return mode;
}

// One try for the lock file entry in directory; held sets lock to its
// descriptor.
LockAttempt try_lock_file(int directory, const char* entry, int& lock) {
    for (;;) {
        const int fd =
            openat(directory, entry, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        struct stat st;
        if (fd < 0) {
            const int error = errno;
            const bool exists = fstatat(directory, entry, &st, AT_SYMLINK_NOFOLLOW) == 0;
            // Another user's lock file, which this user may not open: that
            // user's update holds it, or was killed holding it.
            if (error == EACCES && exists && S_ISREG(st.st_mode)) return LockAttempt::busy;
            // A directory this user may not write: the temporary archive
            // cannot be made there either, and the run says so then.
            if ((error == EACCES || error == EROFS || error == EPERM) && !exists) return LockAttempt::denied;
            return LockAttempt::not_to_be_had;
        }
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return LockAttempt::not_to_be_had;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            return error == EWOULDBLOCK || error == EINTR ? LockAttempt::busy : LockAttempt::not_to_be_had;
        }
        struct stat named;
        if (fstatat(directory, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(named, st)) {
            close(fd);  // its holder removed it on the way out: another try, with the file there now
            continue;
        }
        if (st.st_uid == geteuid()) fchmod(fd, lock_mode(directory));
        lock = fd;
        return LockAttempt::held;
    }
}

// How long a run waits for the lock: JOV_LOCK_WAIT seconds when it is a
// whole number from 0 up, else DEFAULT_LOCK_WAIT_SECONDS.
long lock_wait_seconds() {
    const char* setting = std::getenv("JOV_LOCK_WAIT");
    if (setting == nullptr || *setting < '0' || *setting > '9') return DEFAULT_LOCK_WAIT_SECONDS;
    errno = 0;
    char* end = nullptr;
    const long seconds = std::strtol(setting, &end, 10);
    if (*end != '\0') return DEFAULT_LOCK_WAIT_SECONDS;
    return errno == ERANGE ? LONGEST_LOCK_WAIT_SECONDS : std::min(seconds, LONGEST_LOCK_WAIT_SECONDS);
}

double seconds_since(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

void UpdateTransaction::lock(const char* archive_name) {
    const long wait_seconds = lock_wait_seconds();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int attempt = 1;; ++attempt) {
        switch (try_lock_file(directory_, LOCK_ENTRY, lock_)) {
            case LockAttempt::held:
            case LockAttempt::denied:
                return;
            case LockAttempt::not_to_be_had:
                // A file system without locks: the update goes on, but says what it lacks.
                std::fprintf(stderr, "Can't lock the directory of %s; updating it without a lock\n", archive_name);
                return;
            case LockAttempt::busy:
                break;
        }
        if (seconds_since(start) >= static_cast<double>(wait_seconds)) {
            const std::string message = "Archive " + std::string(archive_name) +
                                        " is locked by another update; gave up after " + std::to_string(wait_seconds) +
                                        " s (set JOV_LOCK_WAIT=seconds to wait longer)";
            fatal_error(message.c_str(), nullptr);
        }
        if (attempt == LOCK_QUIET_ATTEMPTS) std::fprintf(stderr, "Waiting for another update of %s\n", archive_name);
        const struct timespec pause { 0, LOCK_RETRY_NANOSECONDS };
        nanosleep(&pause, nullptr);
    }
}

// Lets go of the lock, removing its file first (while it is still held, so
// that no run can hold a file that is then removed under it).
void UpdateTransaction::release_lock() {
    if (lock_ < 0) return;
    struct stat held, named;
    if (fstat(lock_, &held) == 0 && fstatat(directory_, LOCK_ENTRY, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(held, named)) {
        unlinkat(directory_, LOCK_ENTRY, 0);
    }
    close(lock_);
    lock_ = -1;
}

}  // namespace jov
