// The command line and the member loop: one command on one archive per run.
//
// Commands that change the archive (a, r, d) write a complete new archive to
// a temporary file beside the old one and put it in the old one's place with
// a single rename, only after it was written and closed without error. Until
// then the exit handler removes the unfinished temporary archive, so a fatal
// error or an interrupt leaves the old archive as it was. The archive they
// change is a regular file (or none yet), reached through any symbolic links
// in its name; the updates in the directory that holds it take turns on a
// lock file there, and the temporary archive is private to its owner until
// it is complete.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <limits.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "parallel/member_packer.h"
#include "parallel/member_reader.h"
#include "archive/archive.h"
#include "archive_run.h"
#include "extract_files.h"
#include "replace.h"
#include "run.h"
#include "walk.h"
#include "lz/lz.h"
#include "text/text_stream.h"
#include "text/message_text.h"

namespace jov {

namespace {

constexpr const char* USAGE_TEXT =
    "JOV file archiver         Version 1.00\n"
    "       (archives are emailable 7-bit ASCII)\n"
    "\n"
    "Usage: jov command archive [file ...]\n"
    "Commands:\n"
    "   a: Add files to archive (replace if present)\n"
    "   x: Extract files from archive\n"
    "   r: Replace files in archive\n"
    "   d: Delete files from archive\n"
    "   p: Print files on standard output\n"
    "   l: List contents of archive\n"
    "   t: Test files in archive\n"
    "If no files are named, all files in archive are processed,\n"
    "   except for commands 'a' and 'd'.\n"
    "\n";

// The build passes the project's version; the package carries the same.
constexpr const char* VERSION_TEXT = "jov " JOV_VERSION "\n";
// "-" as the archive name: the archive is read from standard input, or a
// new one is written to standard output. A file named "-" is "./-".
constexpr const char* STREAM_NAME = "-";
constexpr int TEMP_NAME_ATTEMPTS = 100;
// A temporary archive is named TEMP_PREFIX, TEMP_RANDOM_LENGTH of
// TEMP_LETTERS and TEMP_SUFFIX; a complete one that could not take the old
// archive's place is kept under the same name with KEPT_SUFFIX, so that it
// is never taken for an unfinished one.
constexpr const char* TEMP_PREFIX = "jov";
constexpr const char* TEMP_SUFFIX = ".tmp";
constexpr const char* KEPT_SUFFIX = ".jov";
constexpr const char TEMP_LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t TEMP_RANDOM_LENGTH = 6;
constexpr int SYMLINK_LIMIT = 40;  // links followed from the archive name to its file
// The lock of the updates in a directory: a file there, which exists only
// while an update holds it (or after a run that was killed).
constexpr const char* LOCK_ENTRY = ".jov.lock";
// A held lock is tried again every 50 ms; after about a second of that the
// run says that it waits, and it gives up after JOV_LOCK_WAIT seconds.
constexpr long LOCK_RETRY_NANOSECONDS = 50'000'000;
constexpr int LOCK_QUIET_ATTEMPTS = 20;
constexpr long DEFAULT_LOCK_WAIT_SECONDS = 60;
constexpr long LONGEST_LOCK_WAIT_SECONDS = 100'000'000;  // over three years: no overflow below

// Where the archive of a, r or d lies once symbolic links are followed, and
// what it was before the update.
struct ArchivePlace {
    std::string prefix;        // its directory with the final '/'; "" for the current one
    std::string entry;         // its name in that directory
    bool existed = false;      // an old archive was opened
    struct stat old_status{};  // the old archive's owner, group and mode
    bool shares_standard_input = false;  // its text is what x's prompts would read
    bool has_title = true;     // a title line was found
};

// The archive streams of a command run, closed when the run ends, however
// it ends.
struct RunStreams {
    TextStream in{nullptr, 0, 0};
    TextStream out{nullptr, 0, 0};

    RunStreams() = default;
    RunStreams(const RunStreams&) = delete;
    RunStreams& operator=(const RunStreams&) = delete;
    ~RunStreams() {
        for (TextStream* stream : {&in, &out}) {
            if (stream->file != nullptr) text_close(*stream);
        }
    }
};

// The state that outlives a run's objects, because the signal handler and
// the exit handler must reach it: the directory that holds the archive a, r
// or d changes, or -1 (the temporary archive is created, renamed and
// removed through it); the update's lock file in that directory while it is
// held, or -1; and the name of an unfinished temporary archive in that
// directory, or "" (a fixed array: the signal handler may not allocate).
struct UpdateFiles {
    int directory = -1;
    int lock = -1;
    char temp_entry[32];
};
UpdateFiles update_files;

void remove_on_signal(int sig) {
    if (update_files.temp_entry[0] != '\0') unlinkat(update_files.directory, update_files.temp_entry, 0);
    if (update_files.lock >= 0) unlinkat(update_files.directory, LOCK_ENTRY, 0);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A file opened later takes the lowest free descriptor: were 0, 1 or 2
// closed, the archive could become standard input and answer x's prompts,
// or standard error and take in the run's messages. A closed one is opened
// on /dev/null for reading only, so that it still acts as closed: reading
// meets the end of input, and writing fails as it would have.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open, so this one takes the number fd.
        if (open("/dev/null", O_RDONLY) != fd) fatal_error("Can't open ", "/dev/null");
    }
}

// Whether the link entry in directory may be followed. In a sticky directory
// that everyone may write, anyone can plant a link where another user's
// archive is to be made; such a link is followed only when it belongs to
// the user or to the directory's owner, as the kernel does for links that
// it follows itself.
bool may_follow_link(int directory, const char* entry) {
    struct stat dir_status, link_status;
    if (fstat(directory, &dir_status) != 0) return false;
    if ((dir_status.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    if (fstatat(directory, entry, &link_status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return link_status.st_uid == geteuid() || link_status.st_uid == dir_status.st_uid;
}

// Follows symbolic links from the archive name to the file they lead to,
// which need not exist yet, and opens the directory that holds it as
// update_files.directory. The update then changes that file and the link stays a
// link; the temporary archive lies beside the file, so the final rename
// never crosses file systems. A link that may_follow_link refuses ends the
// run before anything is created.
ArchivePlace find_archive_place(const char* archive_name) {
    std::string path = archive_name;
    for (int links = 0;; ++links) {
        ArchivePlace place;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) place.prefix = path.substr(0, slash + 1);
        place.entry = path.substr(slash + 1);
        if (links > SYMLINK_LIMIT || place.entry.empty() || place.entry == "." || place.entry == "..") {
            fatal_error("Can't open ", archive_name);
        }
        const char* directory_name = place.prefix.empty() ? "." : place.prefix.c_str();
        int directory = open(directory_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A directory that may be searched but not read still serves for
        // everything the update does there.
        if (directory < 0 && errno == EACCES) directory = open(directory_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) fatal_error("Can't open ", archive_name);
        char target[PATH_MAX];
        const ssize_t length = readlinkat(directory, place.entry.c_str(), target, sizeof target);
        if (length < 0) {  // not a link, or nothing there yet
            update_files.directory = directory;
            return place;
        }
        const bool may_follow = may_follow_link(directory, place.entry.c_str());
        close(directory);
        if (!may_follow) {
            const std::string message = "Can't open " + std::string(archive_name) + ": link in a sticky directory";
            fatal_error(message.c_str(), nullptr);
        }
        if (length == 0 || static_cast<std::size_t>(length) == sizeof target) fatal_error("Can't open ", archive_name);
        const std::string link(target, static_cast<std::size_t>(length));
        path = link[0] == '/' ? link : place.prefix + link;
    }
}

// Two runs that change one archive must not both start from the same old
// archive, or the later rename drops what the earlier one added. So a run
// that changes an archive holds an exclusive flock on the lock file
// LOCK_ENTRY in the directory that holds it, from before it opens the old
// archive until the run ends (the process exits, or close_run_files
// releases it). A second run waits for it and then reads the archive the
// first one left. One lock for the directory covers an archive that does
// not exist yet, and every temporary archive there belongs to a run that
// holds it: updates of other archives in the same directory wait as well,
// and a run that holds it may take the temporaries it finds for dead runs'.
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

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

LockAttempt try_lock_file() {
    const int directory = update_files.directory;
    for (;;) {
        const int fd = openat(directory, LOCK_ENTRY, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              0600);
        struct stat st;
        if (fd < 0) {
            const int error = errno;
            const bool exists = fstatat(directory, LOCK_ENTRY, &st, AT_SYMLINK_NOFOLLOW) == 0;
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
        if (fstatat(directory, LOCK_ENTRY, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(named, st)) {
            close(fd);  // its holder removed it on the way out: another try, with the file there now
            continue;
        }
        if (st.st_uid == geteuid()) fchmod(fd, lock_mode(directory));
        update_files.lock = fd;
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

void lock_update(const char* archive_name) {
    const long wait_seconds = lock_wait_seconds();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int attempt = 1;; ++attempt) {
        switch (try_lock_file()) {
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
                                        " is locked by another update; gave up after " +
                                        std::to_string(wait_seconds) +
                                        " s (set JOV_LOCK_WAIT=seconds to wait longer)";
            fatal_error(message.c_str(), nullptr);
        }
        if (attempt == LOCK_QUIET_ATTEMPTS) std::fprintf(stderr, "Waiting for another update of %s\n", archive_name);
        const struct timespec pause{0, LOCK_RETRY_NANOSECONDS};
        nanosleep(&pause, nullptr);
    }
}

// Lets go of the lock, removing its file first (while it is still held, so
// that no run can hold a file that is then removed under it).
void release_lock() {
    if (update_files.lock < 0) return;
    struct stat held, named;
    if (fstat(update_files.lock, &held) == 0 &&
        fstatat(update_files.directory, LOCK_ENTRY, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(held, named)) {
        unlinkat(update_files.directory, LOCK_ENTRY, 0);
    }
    close(update_files.lock);
    update_files.lock = -1;
}

// Whether entry is named as a temporary archive is.
bool is_temp_archive_name(const char* entry) {
    const std::size_t prefix = std::strlen(TEMP_PREFIX);
    const std::size_t suffix = std::strlen(TEMP_SUFFIX);
    if (std::strlen(entry) != prefix + TEMP_RANDOM_LENGTH + suffix) return false;
    if (std::strncmp(entry, TEMP_PREFIX, prefix) != 0 || std::strcmp(entry + prefix + TEMP_RANDOM_LENGTH, TEMP_SUFFIX) != 0) {
        return false;
    }
    for (std::size_t i = prefix; i < prefix + TEMP_RANDOM_LENGTH; ++i) {
        if (std::strchr(TEMP_LETTERS, entry[i]) == nullptr) return false;  // never the NUL: the length was checked
    }
    return true;
}

// Removes the temporary archives that runs killed before they could remove
// them left in the directory of the update, and says how many. Only a run
// that holds the lock does this: every run that makes a temporary archive
// there holds it until the file is gone or renamed, so each one found now
// belongs to a run that is over. Only files of this user named as
// temporary archives are, with the private mode they have until they are
// complete, are taken.
void remove_leftover_temps(const ArchivePlace& place) {
    if (update_files.lock < 0) return;
    // Not through update_files.directory, which may be open for searching alone.
    const int fd = openat(update_files.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    int removed = 0;
    while (const struct dirent* entry = readdir(listing)) {
        if (!is_temp_archive_name(entry->d_name)) continue;
        struct stat st;
        if (fstatat(update_files.directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600) continue;
        if (unlinkat(update_files.directory, entry->d_name, 0) == 0) ++removed;
    }
    closedir(listing);
    if (removed > 0) {
        std::fprintf(stderr, "Removed %d temporary archive(s) left by earlier runs in %s\n", removed,
                     place.prefix.empty() ? "." : shown_name(place.prefix.c_str()).c_str());
    }
}

void open_temp_archive(Run& run, const char* archive_name) {
    std::random_device entropy;
    std::mt19937 pick(entropy() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string entry = TEMP_PREFIX;
        for (std::size_t i = 0; i < TEMP_RANDOM_LENGTH; ++i) entry += TEMP_LETTERS[pick() % (sizeof TEMP_LETTERS - 1)];
        entry += TEMP_SUFFIX;
        // Created exclusively and never through a link, readable by its owner
        // alone until finish_new_archive gives it its final mode.
        const int fd = openat(update_files.directory, entry.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST) break;
            continue;
        }
        std::memcpy(update_files.temp_entry, entry.c_str(), entry.size() + 1);
        std::FILE* file = stream_of(fd, "w");
        if (file == nullptr) break;
        text_open(run.out, file, ARCHIVE_TITLE, title_name(archive_name).c_str());
        return;
    }
    fatal_error("Can't open temporary file", nullptr);
}

void register_exit_handler() {
    static bool registered = false;
    if (!registered) {
        std::atexit(remove_temp_archive);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_on_signal);
        registered = true;
    }
}

bool is_stream_name(const char* archive_name) { return std::strcmp(archive_name, STREAM_NAME) == 0; }

// Two descriptors that lead to one file (an archive named /dev/stdin, or
// redirected from the file it names).
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Reads up to the title line of the old archive. Without one, a refuses to
// replace what is not an archive (an empty file is a new archive), and the
// other commands say that the text holds no archive.
void read_old_title(Run& run, char command, const char* archive_name, std::FILE* file, ArchivePlace& place) {
    if (TitleLine title; text_open(run.in, file, title) >= 0) {
        std::fputs(title.shown().c_str(), stderr);
        return;
    }
    if (std::ferror(run.in.file)) fatal_error("Can't read", nullptr);
    if (command == 'A') {
        if (place.old_status.st_size != 0) fatal_error("Not an archive: ", archive_name);
        return;
    }
    std::fprintf(stderr, "No archive found in %s\n",
                 is_stream_name(archive_name) ? "standard input" : shown_name(archive_name).c_str());
    place.has_title = false;
    run.member_failed = true;
}

// The old archive once more, from its start (for r's reading ahead of the
// member loop, and for the look for a second archive); null when what
// stands there now is not the file opened.
std::FILE* reopen_old_archive(const ArchivePlace& place) {
    const int fd =
        openat(update_files.directory, place.entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    const bool same = fd >= 0 && fstat(fd, &st) == 0 && same_inode(st, place.old_status);
    if (!same) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return stream_of(fd, "r");
}

// True when the old archive's file holds another archive after the end of
// the first one: a, r and d could only rewrite the first, and would lose
// the others. Read once on its own, quietly; a text that cannot be read
// to the end of its first archive is left to the run to report.
bool holds_several_archives(const ArchivePlace& place) {
    std::FILE* file = reopen_old_archive(place);
    if (file == nullptr) return false;
    TextStream text{nullptr, 0, 0};
    std::string title;
    bool several = false;
    if (text_open(text, file, title) < 0) {
        text_close(text);
        return false;
    }
    try {
        MemberHeader header;
        MemberCounts counts;
        while (read_member_header(text, header, counts) != 0) skip_member(text, counts.packed_size);
        several = text_open_next(text, title) > 0;
    } catch (const FatalError&) {
    }
    text_close(text);
    return several;
}

// Opens the old archive. x, p, l and t read it by name, or from standard
// input for "-". a, r and d need a regular file, refused otherwise before
// anything is created or waited for, and lock the update before they read
// it; for a, a missing or empty file means a new archive.
ArchivePlace open_old_archive(Run& run, char command, const char* archive_name) {
    if (archive_name[0] == '\0') fatal_error("Empty archive name", nullptr);
    ArchivePlace place;
    if (command != 'A' && command != 'R' && command != 'D') {
        std::FILE* file = nullptr;
        if (is_stream_name(archive_name)) {
            place.shares_standard_input = true;
            file = stream_of(dup(STDIN_FILENO), "r");
            if (file == nullptr) fatal_error("Can't open ", "standard input");
        } else {
            file = std::fopen(archive_name, "r");
            if (file == nullptr) fatal_error("Can't open ", archive_name);
            place.shares_standard_input = same_file(fileno(file), STDIN_FILENO);
        }
        read_old_title(run, command, archive_name, file, place);
        return place;
    }
    // What the name leads to now; the opened file is checked again below.
    struct stat named;
    if (stat(archive_name, &named) == 0 && !S_ISREG(named.st_mode)) {
        fatal_error("Not a regular file: ", archive_name);
    }
    place = find_archive_place(archive_name);
    lock_update(archive_name);
    remove_leftover_temps(place);
    // Without waiting: a FIFO put in the archive's place meanwhile cannot
    // hold the run (the flag does nothing to a regular file).
    const int fd = openat(update_files.directory, place.entry.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (command != 'A' || errno != ENOENT) fatal_error("Can't open ", archive_name);
        return place;
    }
    const bool regular = fstat(fd, &place.old_status) == 0 && S_ISREG(place.old_status.st_mode);
    if (!regular) close(fd);
    std::FILE* file = regular ? stream_of(fd, "r") : nullptr;
    if (file == nullptr) fatal_error("Not a regular file: ", archive_name);
    place.existed = true;
    read_old_title(run, command, archive_name, file, place);
    if (place.has_title && holds_several_archives(place)) fatal_error("More than one archive in ", archive_name);
    return place;
}


// Where x's prompts read their answers: standard input, unless the archive
// itself comes from there; then the terminal, or nobody when there is none.
std::FILE* open_answers(const ArchivePlace& place) {
    if (!place.shares_standard_input) return stdin;
    return stream_of(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC), "r");
}

// A new archive for standard output goes out a member at a time. The
// header of every member is rewritten once its data is written, so the
// text of the member being written is held back in an OutputStaging (in
// memory up to STAGED_IN_MEMORY bytes, beyond that in an unlinked file in
// TMPDIR) and passed on once the member is complete; what comes before it
// is final by then. Positions in the stream stay those of the whole
// archive: only the part not yet passed on can be sought.
class OutputStaging {
public:
    OutputStaging() = default;
    OutputStaging(const OutputStaging&) = delete;
    OutputStaging& operator=(const OutputStaging&) = delete;
    ~OutputStaging() {
        if (spill_ >= 0) close(spill_);
    }

    // A write-only stream onto this staging, or null.
    std::FILE* open_stream() {
        static const cookie_io_functions_t FUNCTIONS = {nullptr, write_to, seek_in, nullptr};
        return fopencookie(this, "w", FUNCTIONS);
    }

    // Writes what the stream holds up to its position to standard output
    // and forgets the rest, which is text that a member abandoned (a member
    // that fell back to storing is shorter than its packed form was).
    void pass_on(std::FILE* stream) {
        const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
        if (spill_failed_) fatal_error("Can't open temporary file", nullptr);
        if (!flushed) fatal_error("Can't write", nullptr);
        const off_t end = std::min(position_ - base_, staged_);
        bool failed = false;
        if (in_memory_) {
            failed = std::fwrite(memory_.data(), 1, static_cast<std::size_t>(end), stdout) != static_cast<std::size_t>(end);
        } else {
            std::vector<char> chunk(COPY_CHUNK);
            for (off_t at = 0; at < end && !failed;) {
                const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(chunk.size())));
                const ssize_t n = pread(spill_, chunk.data(), want, at);
                failed = n <= 0 || std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n);
                at += n > 0 ? n : 0;
            }
            failed = failed || ftruncate(spill_, 0) != 0;
        }
        // A reader that went away is noticed here, with the next member.
        if (failed || std::fflush(stdout) != 0) fatal_error("Can't write", nullptr);
        memory_.clear();
        staged_ = 0;
        in_memory_ = true;
        base_ = position_;
    }

private:
    static constexpr off_t STAGED_IN_MEMORY = 1 << 20;

    static ssize_t write_to(void* cookie, const char* bytes, std::size_t size) {
        return static_cast<OutputStaging*>(cookie)->write(bytes, size);
    }
    static int seek_in(void* cookie, off64_t* offset, int whence) {
        return static_cast<OutputStaging*>(cookie)->seek(offset, whence);
    }

    ssize_t write(const char* bytes, std::size_t size) {
        const off_t at = position_ - base_;
        const off_t end = at + static_cast<off_t>(size);
        if (in_memory_ && end > STAGED_IN_MEMORY && !spill()) return -1;
        if (in_memory_) {
            if (static_cast<std::size_t>(end) > memory_.size()) memory_.resize(static_cast<std::size_t>(end));
            std::memcpy(memory_.data() + at, bytes, size);
        } else {
            for (std::size_t done = 0; done < size;) {
                const ssize_t n = pwrite(spill_, bytes + done, size - done, at + static_cast<off_t>(done));
                if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
                done += static_cast<std::size_t>(n);
            }
        }
        position_ += static_cast<off_t>(size);
        staged_ = std::max(staged_, end);
        return static_cast<ssize_t>(size);
    }

    int seek(off64_t* offset, int whence) {
        const off_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : base_ + staged_;
        const off_t target = from + static_cast<off_t>(*offset);
        if (target < base_) {
            errno = EINVAL;
            return -1;
        }
        position_ = target;
        *offset = target;
        return 0;
    }

    // Moves what is staged from memory to a new unlinked file in TMPDIR.
    bool spill() {
        if (spill_ < 0) {
            const char* setting = std::getenv("TMPDIR");
            const std::string directory = setting != nullptr && *setting != '\0' ? setting : P_tmpdir;
            spill_ = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (spill_ < 0) {
                std::string name = directory + "/jovXXXXXX";
                spill_ = mkostemp(name.data(), O_CLOEXEC);
                if (spill_ >= 0) unlink(name.c_str());
            }
            if (spill_ < 0) {
                spill_failed_ = true;
                return false;
            }
        }
        const auto size = static_cast<std::size_t>(staged_);
        if (size != 0 && pwrite(spill_, memory_.data(), size, 0) != static_cast<ssize_t>(size)) return false;
        memory_.clear();
        memory_.shrink_to_fit();
        in_memory_ = false;
        return true;
    }

    std::vector<char> memory_;
    int spill_ = -1;
    bool in_memory_ = true;
    bool spill_failed_ = false;
    off_t base_ = 0;      // the position of the first byte staged
    off_t position_ = 0;  // the stream's position
    off_t staged_ = 0;    // bytes staged from base_
};

void open_archive_for_output(Run& run, OutputStaging& staging) {
    std::FILE* file = staging.open_stream();
    if (file == nullptr) fatal_error("Can't open temporary file", nullptr);
    text_open(run.out, file, ARCHIVE_TITLE, STREAM_NAME);
    run.member_ended = [&run, &staging] { staging.pass_on(run.out.file); };
}

// Lists a member; the first of the listing comes after the column titles.
void list_member(const MemberHeader& header, const MemberCounts& counts, bool first) {
    if (first) {
        std::fputs("Filename    Original Size  CRC Method\n"
                   "----------- ------------- ---- ------\n",
                   stderr);
    }
    const std::string name = shown_name(header.name());
    // The method identifier comes from the archive as well.
    char method[6] = {};
    std::memcpy(method, header.method().data(), header.method().size());
    std::fprintf(stderr, "%-14s%s %10lu %04X %5.5s\n", name.c_str(),
                 header.name_length() > 14 ? "\n              " : "",
                 static_cast<unsigned long>(counts.original_size), static_cast<unsigned>(header.crc),
                 shown_name(method).c_str());
}

// The add phase: the named arguments in command-line order. run collects
// the names added, which select the old members that the new ones replace.
std::int32_t add_named_files(Run& run, int argc, char** argv, const ArchivePlace& place, AddRun& add) {
    // The old archive as it was opened: a quoted one is read through a
    // filter that has no descriptor of its own.
    if (place.existed) add.archives.emplace_back(place.old_status.st_dev, place.old_status.st_ino);
    struct stat st;
    if (run.out.file != nullptr && fstat(fileno(run.out.file), &st) == 0) {
        add.archives.emplace_back(st.st_dev, st.st_ino);
    }
    if (update_files.lock >= 0 && fstat(update_files.lock, &st) == 0) add.lock_file.emplace(st.st_dev, st.st_ino);
    std::int32_t added = 0;
    for (int i = 3; i < argc; ++i) added += add_named_path(run, argv[i], add);
    return added;
}

void report_system_error(const char* operation, int error) {
    const char* text = std::strerror(error);
    std::fprintf(stderr, "%s: %s\n", operation, text ? text : "Unknown error");
}

void finish_archive_on_output(Run& run, OutputStaging& staging) {
    write_end_marker(run.out);
    staging.pass_on(run.out.file);
    text_close(run.out);
    std::fputs("New archive on standard output\n", stderr);
}

// The mode a complete new archive takes: for a new archive what a new file
// gets under the umask; otherwise the old archive's, with its owner and its
// group where they can be kept. Permissions meant for the old group are not
// handed to another one.
mode_t final_mode(const ArchivePlace& place, int fd) {
    if (!place.existed) {
        const mode_t mask = umask(0);
        umask(mask);
        return 0666 & ~mask;
    }
    const struct stat& old = place.old_status;
    mode_t mode = old.st_mode & 07777;
    if (fchown(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) mode &= ~S_ISUID;
    if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) mode &= ~(S_IRWXG | S_ISGID);
    return mode;
}

// Gives a complete new archive that could not take the old one's place a
// name that no later run takes for an unfinished temporary archive, without
// replacing anything that bears it, and returns the name it is kept under
// in the archive's directory (the temporary one when it could not be
// renamed).
std::string keep_new_archive(const std::string& temp_entry) {
    std::string kept = temp_entry.substr(0, temp_entry.size() - std::strlen(TEMP_SUFFIX)) + KEPT_SUFFIX;
    const int directory = update_files.directory;
#ifdef RENAME_NOREPLACE
    bool moved = renameat2(directory, temp_entry.c_str(), directory, kept.c_str(), RENAME_NOREPLACE) == 0;
#else
    // A C library without that kind of rename (the WebAssembly build's).
    bool moved = false;
    errno = EINVAL;
#endif
    // A file system without that kind of rename: a second link, then the first one removed.
    if (!moved && errno == EINVAL && linkat(directory, temp_entry.c_str(), directory, kept.c_str(), 0) == 0) {
        unlinkat(directory, temp_entry.c_str(), 0);
        moved = true;
    }
    return moved ? kept : temp_entry;
}

// The flushes that let an update survive a crash of the machine, not only
// of the program: the new archive reaches the disk before the rename makes
// it the archive, and the directory after it, so that the rename (or the
// name of an archive kept under its temporary name) is on the disk too.
// They are on unless JOV_NO_SYNC is set to something other than "" or "0".
bool flushes_wanted() {
    const char* setting = std::getenv("JOV_NO_SYNC");
    return setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "0") == 0;
}

// The complete new archive, data and inode: fsync rather than fdatasync,
// since its final mode and owner were set after its data was written.
bool flush_new_archive(int fd) { return fsync(fd) == 0; }

// The directory that holds the archive, with entry (the new archive's name
// there). A directory that may be searched but not read was opened with
// O_PATH, which takes no fsync: then the file system that holds it is
// flushed whole, through the new archive. errno tells a failure.
bool flush_update_directory(const std::string& entry) {
    if ((fcntl(update_files.directory, F_GETFL) & O_PATH) == 0) return fsync(update_files.directory) == 0;
    const int fd =
        openat(update_files.directory, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = syncfs(fd) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return flushed;
}

// After the rename, or after a failed one for the archive kept as entry: a
// directory that cannot be flushed leaves the archive where it is, but a
// crash of the machine may still lose its name. The run then says so and
// ends with status 2.
void flush_directory_or_report(Run& run, const char* archive_name, const std::string& entry, bool in_place) {
    if (flush_update_directory(entry)) return;
    report_system_error(("Can't flush the directory of " + std::string(archive_name) + " to disk").c_str(), errno);
    std::fputs(in_place ? "The new archive is in place but may not be durable\n"
                        : "The saved archive may not be durable\n",
               stderr);
    run.member_failed = true;
}

// Ends the new archive, checks that it was written (and, when durable, that
// it is on the disk), and puts it in the old archive's place. rename
// replaces the target in one step, so the archive exists under its name at
// every moment.
void finish_new_archive(Run& run, const char* archive_name, const ArchivePlace& place, bool durable) {
    bool failed = !end_archive_text(run.out);
    const int fd = fileno(run.out.file);
    // A file system without modes keeps the private one.
    if (!failed) fchmod(fd, final_mode(place, fd));
    if (!failed && durable && !flush_new_archive(fd)) failed = true;
    if (text_close(run.out) != 0) failed = true;
    if (failed) fatal_error("Can't write", nullptr);
    const std::string temp_entry = update_files.temp_entry;
    update_files.temp_entry[0] = '\0';

    if (renameat(update_files.directory, temp_entry.c_str(), update_files.directory, place.entry.c_str()) == 0) {
        std::fprintf(stderr, place.existed ? "Updated archive: %s\n" : "New archive: %s\n", archive_name);
        if (durable) flush_directory_or_report(run, archive_name, place.entry, true);
        return;
    }
    // The new archive is complete but did not take the old one's place.
    run.member_failed = true;
    if (errno == EACCES || errno == EPERM) {
        std::fprintf(stderr, "Permission denied for %s\n", archive_name);
    } else {
        report_system_error("rename", errno);
    }
    const std::string kept = keep_new_archive(temp_entry);
    std::fprintf(stderr, "Archive saved as %s\n", (place.prefix + kept).c_str());
    if (durable) flush_directory_or_report(run, archive_name, kept, false);
}

// What decoding a mail message met: the text is decoded to its end first,
// so that every run of the same text, on any number of threads and
// however far it read, reports the same. Each note fails the run.
void report_message_notes(Run& run) {
    if (!run.in.notes || run.in.file == nullptr) return;
    text_detach_tape(run.in);
    std::array<char, COPY_CHUNK> rest;
    while (std::fread(rest.data(), 1, rest.size(), run.in.file) != 0) {
    }
    MessageNotes& notes = *run.in.notes;
    for (; notes.shown < notes.lines.size(); ++notes.shown) {
        std::fprintf(stderr, "%s\n", shown_name(notes.lines[notes.shown].c_str()).c_str());
        run.member_failed = true;
    }
}

void reset_run_state() {
    update_files.temp_entry[0] = '\0';
    release_lock();
    if (update_files.directory >= 0) close(update_files.directory);
    update_files.directory = -1;
}

}  // namespace

namespace {
// Marks every named argument that the current member matches.
void note_matching_arguments(const char* name, int argc, char** argv, std::vector<bool>& matched) {
    for (int i = 3; i < argc; ++i) {
        if (name_matches(name, argv[i])) matched[static_cast<std::size_t>(i)] = true;
    }
}

// Reports each named argument that selected no member (once, however often
// it was typed).
void report_unmatched_arguments(Run& run, int argc, char** argv, const std::vector<bool>& matched) {
    for (int i = 3; i < argc; ++i) {
        if (matched[static_cast<std::size_t>(i)]) continue;
        int earlier = 3;
        while (earlier < i && std::strcmp(argv[i], argv[earlier]) != 0) ++earlier;
        if (earlier < i) continue;
        std::fprintf(stderr, "%s: not in archive\n", shown_name(argv[i]).c_str());
        run.member_failed = true;
    }
}
}  // namespace

void remove_temp_archive() {
    if (update_files.temp_entry[0] == '\0') return;
    unlinkat(update_files.directory, update_files.temp_entry, 0);
    update_files.temp_entry[0] = '\0';
}

void close_run_files() {
    remove_temp_archive();
    release_lock();
    if (update_files.directory >= 0) close(update_files.directory);
    update_files.directory = -1;
}

namespace {

int run_command(int argc, char** argv) {
    open_standard_descriptors();
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a failed write, not the end of the run
    reset_run_state();
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE_TEXT, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(VERSION_TEXT, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const char command = argc >= 3 && std::strlen(argv[1]) == 1
                             ? static_cast<char>(std::toupper(static_cast<unsigned char>(argv[1][0])))
                             : '\0';
    const char* archive_name = command != '\0' ? argv[2] : "";
    const bool archive_is_stream = is_stream_name(archive_name);
    if (command == '\0' || std::strchr("AXRDPLT", command) == nullptr ||
        ((command == 'A' || command == 'D') && argc == 3) ||
        ((command == 'R' || command == 'D') && archive_is_stream)) {
        fatal_error(USAGE_TEXT, nullptr);
    }
    const bool changes_archive = command == 'A' || command == 'D' || command == 'R';

    // 32-bit: an archive can hold more members than a 16-bit count reaches,
    // and a count that wrapped would skip the completion of d or r.
    std::int32_t named_count = argc - 3;
    std::int32_t processed_count = 0;
    for (int i = 3; i < argc; ++i) {
        if (std::strpbrk(argv[i], "*?") != nullptr) {
            if (command == 'A') fatal_error("Filenames may not contain '*' and '?'", nullptr);
            named_count = -1;
            break;
        }
    }

    // Outlives the streams: the new archive's stream writes into it.
    OutputStaging staging;
    const auto streams = std::make_unique<RunStreams>();
    Run run{streams->in, streams->out};
    ArchivePlace place;
    if (command == 'A' && archive_is_stream) {
        // A reader that went away is a failed write, not the end of the process.
        std::signal(SIGPIPE, SIG_IGN);
        open_archive_for_output(run, staging);
    } else {
        place = open_old_archive(run, command, archive_name);
        if (changes_archive) {
            register_exit_handler();
            open_temp_archive(run, archive_name);
        }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> answers(nullptr, std::fclose);
    std::FILE* answer_stream = stdin;
    if (command == 'X' && place.shares_standard_input) {
        answer_stream = open_answers(place);
        answers.reset(answer_stream);
    }

    bool stop = !place.has_title;
    AddRun add_run;
    if (command == 'A') {
        // Members are packed on several threads, and written in order.
        std::unique_ptr<MemberPacker> packer;
        if (const unsigned threads = packing_threads(); threads > 1) {
            packer = std::make_unique<MemberPacker>(run.out, run.header, run.counts, run.compressor(), run.report,
                                                    threads);
            add_run.packer = packer.get();
        }
        processed_count = add_named_files(run, argc, argv, place, add_run);
        if (packer) packer->write_all();
        add_run.packer = nullptr;
        stop = processed_count == 0 || run.in.file == nullptr;
    }

    // r packs the members it replaces on several threads, found ahead of
    // the loop in a second reading of the old archive.
    std::unique_ptr<MemberPacker> replacement_packer;
    std::unique_ptr<ReplacementLookahead> lookahead;
    if (command == 'R' && !stop) {
        if (const unsigned threads = packing_threads(); threads > 1) {
            replacement_packer = std::make_unique<MemberPacker>(run.out, run.header, run.counts, run.compressor(),
                                                                run.report, threads, &run.in);
            lookahead =
                std::make_unique<ReplacementLookahead>(*replacement_packer, reopen_old_archive(place), argc, argv);
            if (!lookahead->usable()) lookahead.reset();
        }
    }

    std::vector<bool> matched(static_cast<std::size_t>(argc), false);
    // Every name has been met as often as names were given: the rest of
    // the archive need not be read.
    const auto all_named_met = [&] {
        return processed_count == named_count && std::find(matched.begin() + 3, matched.end(), false) == matched.end();
    };
    const Destination destination = command == 'X'   ? Destination::file
                                    : command == 'P' ? Destination::standard_output
                                                     : Destination::none;
    // x, p, l and t read every archive of the text, one after another;
    // a, r and d only ever see one.
    const bool reads_several = !changes_archive;
    for (bool more = !stop; more;) {
        bool list_ended = false;
        const std::int32_t archive_start_count = processed_count;
        // x, p and t decode the members on several threads, read ahead of
        // their turn.
        if (const unsigned threads = packing_threads(); (command == 'X' || command == 'P' || command == 'T') && threads > 1) {
            MemberReader reader(run.in, run.header, run.counts, run.decoder, threads, destination, argc, argv);
            const MemberExtraction extraction = [&](const DecodedData* decoded) {
                return extract_member(run, destination, answer_stream, decoded);
            };
            while (!stop && reader.next()) {
                note_matching_arguments(run.header.name(), argc, argv, matched);
                reader.extract(extraction);
                ++processed_count;
                stop = all_named_met();
            }
            // What was read ahead goes back to the text, for the next archive.
            if (!stop) text_detach_tape(run.in);
            list_ended = !stop;
            stop = true;
        }
        while (!stop && read_member_header(run.in, run.header, run.counts)) {
            const char* name = run.header.name();
            const bool selected = member_selected(name, argc, argv) != 0;
            if (selected && command != 'A') note_matching_arguments(name, argc, argv, matched);
            switch (command) {
                case 'A':
                    // Dropped when a file of this run took its name.
                    add_run.added.count(name) != 0 ? skip_member(run.in, run.counts.packed_size) : copy_member(run);
                    break;
                case 'D':
                    if (selected) {
                        skip_member(run.in, run.counts.packed_size);
                        ++processed_count;
                    } else {
                        copy_member(run);
                    }
                    break;
                case 'R':
                    if (!selected) {
                        copy_member(run);
                    } else if (lookahead ? lookahead->replace(run) : replace_member(run)) {
                        ++processed_count;
                    } else {
                        copy_member(run);
                        if (argc > 3) run.member_failed = true;
                    }
                    break;
                default:  // X, P, L, T
                    if (!selected) {
                        skip_member(run.in, run.counts.packed_size);
                        break;
                    }
                    if (command == 'L') {
                        list_member(run.header, run.counts, processed_count == archive_start_count);
                        skip_member(run.in, run.counts.packed_size);
                    } else {
                        extract_member(run, destination, answer_stream);
                    }
                    ++processed_count;
                    stop = all_named_met();
                    break;
            }
        }
        if (!stop) list_ended = true;
        TitleLine next_title;
        more = list_ended && reads_several && text_open_next(run.in, next_title) > 0;
        if (more) std::fputs(next_title.shown().c_str(), stderr);
        stop = !more;
    }
    report_message_notes(run);
    if (command != 'A' && place.has_title) report_unmatched_arguments(run, argc, argv, matched);

    if (changes_archive && processed_count > 0) {
        archive_is_stream ? finish_archive_on_output(run, staging)
                          : finish_new_archive(run, archive_name, place, flushes_wanted());
    }
    std::fprintf(stderr, "  %d file(s) processed.\n", processed_count);
    return run.member_failed ? 2 : 0;
}

}  // namespace

int run_archiver(int argc, char** argv) {
    try {
        return run_command(argc, argv);
    } catch (const FatalError& error) {
        std::fprintf(stderr, "\n%s\n", error.what());
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace jov
