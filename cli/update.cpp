// The update transaction of a, r and d: see update.h. The lock lies in
// update_lock.cpp.
#include "update.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <random>
#include <unistd.h>

namespace jov {

namespace {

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

// The transaction the signal and exit handlers act on, or null: a handler
// is called with no parameter that could carry it, so this pointer is the
// one state of the program that lives outside its objects. Set while a
// transaction exists (from before it takes the lock until after it let go).
std::atomic<UpdateTransaction*> active_update{nullptr};

void remove_on_signal(int sig) {
    if (const UpdateTransaction* update = active_update.load()) update->remove_files_on_signal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void remove_on_exit() {
    if (UpdateTransaction* update = active_update.load()) update->remove_temp_archive();
}

// Installs the handlers once for the process; they do nothing while no
// transaction is active.
void install_handlers() {
    static const bool installed = [] {
        std::atexit(remove_on_exit);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_on_signal);
        return true;
    }();
    static_cast<void>(installed);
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

// Whether entry is named as a temporary archive is.
bool is_temp_archive_name(const char* entry) {
    const std::size_t prefix = std::strlen(TEMP_PREFIX);
    const std::size_t suffix = std::strlen(TEMP_SUFFIX);
    if (std::strlen(entry) != prefix + TEMP_RANDOM_LENGTH + suffix) return false;
    if (std::strncmp(entry, TEMP_PREFIX, prefix) != 0 ||
        std::strcmp(entry + prefix + TEMP_RANDOM_LENGTH, TEMP_SUFFIX) != 0) {
        return false;
    }
    for (std::size_t i = prefix; i < prefix + TEMP_RANDOM_LENGTH; ++i) {
        if (std::strchr(TEMP_LETTERS, entry[i]) == nullptr) return false;  // never the NUL: the length was checked
    }
    return true;
}

void report_system_error(const char* operation, int error) {
    const char* text = std::strerror(error);
    std::fprintf(stderr, "%s: %s\n", operation, text ? text : "Unknown error");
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

}  // namespace

UpdateTransaction::UpdateTransaction(const char* archive_name, mode_t umask) : umask_(umask) {
    active_update.store(this);
    try {
        find_place(archive_name);
        lock(archive_name);
    } catch (...) {
        release_lock();
        if (directory_ >= 0) close(directory_);
        active_update.store(nullptr);
        throw;
    }
    remove_leftover_temps();
}

UpdateTransaction::~UpdateTransaction() {
    remove_temp_archive();
    release_lock();
    if (directory_ >= 0) close(directory_);
    directory_ = -1;
    active_update.store(nullptr);
}

void UpdateTransaction::remove_files_on_signal() const {
    if (temp_entry_[0] != '\0') unlinkat(directory_, temp_entry_, 0);
    if (lock_ >= 0) unlinkat(directory_, LOCK_ENTRY, 0);
}

void UpdateTransaction::remove_temp_archive() {
    if (temp_entry_[0] == '\0') return;
    unlinkat(directory_, temp_entry_, 0);
    temp_entry_[0] = '\0';
}

// Follows symbolic links from the archive name to the file they lead to,
// which need not exist yet, and opens the directory that holds it as
// directory_. The update then changes that file and the link stays a
// link; the temporary archive lies beside the file, so the final rename
// never crosses file systems. A link that may_follow_link refuses ends the
// run before anything is created.
void UpdateTransaction::find_place(const char* archive_name) {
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
        if (directory < 0) fatal_system_error("Can't open", archive_name, errno);
        char target[PATH_MAX];
        const ssize_t length = readlinkat(directory, place.entry.c_str(), target, sizeof target);
        if (length < 0) {  // not a link, or nothing there yet
            directory_ = directory;
            place_ = std::move(place);
            return;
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

int UpdateTransaction::open_old_archive() const {
    return openat(directory_, place_.entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::FILE* UpdateTransaction::reopen_old_archive() const {
    const int fd = open_old_archive();
    struct stat st;
    const bool same = fd >= 0 && fstat(fd, &st) == 0 && same_inode(st, place_.old_status);
    if (!same) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return stream_of(fd, "r");
}

std::optional<std::pair<dev_t, ino_t>> UpdateTransaction::lock_identity() const {
    struct stat st;
    if (lock_ >= 0 && fstat(lock_, &st) == 0) return std::make_pair(st.st_dev, st.st_ino);
    return std::nullopt;
}

// Removes the temporary archives that runs killed before they could remove
// them left in the directory of the update, and says how many. Only a run
// that holds the lock does this: every run that makes a temporary archive
// there holds it until the file is gone or renamed, so each one found now
// belongs to a run that is over. Only files of this user named as
// temporary archives are, with the private mode they have until they are
// complete, are taken.
void UpdateTransaction::remove_leftover_temps() const {
    if (lock_ < 0) return;
    // Not through directory_, which may be open for searching alone.
    const int fd = openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    int removed = 0;
    while (const struct dirent* entry = readdir(listing)) {
        if (!is_temp_archive_name(entry->d_name)) continue;
        struct stat st;
        if (fstatat(directory_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600) continue;
        if (unlinkat(directory_, entry->d_name, 0) == 0) ++removed;
    }
    closedir(listing);
    if (removed > 0) {
        std::fprintf(stderr, "Removed %d temporary archive(s) left by earlier runs in %s\n", removed,
                     place_.prefix.empty() ? "." : shown_name(place_.prefix.c_str()).c_str());
    }
}

void UpdateTransaction::open_temp_archive(TextStream& out, const char* archive_name) {
    install_handlers();
    std::random_device entropy;
    std::mt19937 pick(entropy() ^ static_cast<unsigned>(getpid()));
    std::string tried;  // the last name tried, and why it failed
    int error = 0;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string entry = TEMP_PREFIX;
        for (std::size_t i = 0; i < TEMP_RANDOM_LENGTH; ++i) entry += TEMP_LETTERS[pick() % (sizeof TEMP_LETTERS - 1)];
        entry += TEMP_SUFFIX;
        // Created exclusively and never through a link, readable by its owner
        // alone until finish gives it its final mode.
        const int fd = openat(directory_, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        tried = place_.prefix + entry;
        error = errno;
        if (fd < 0) {
            if (errno != EEXIST) break;
            continue;
        }
        std::memcpy(temp_entry_, entry.c_str(), entry.size() + 1);
        std::FILE* file = stream_of(fd, "w");
        if (file == nullptr) {
            error = errno;
            break;
        }
        text_open(out, file, ARCHIVE_TITLE, title_name(archive_name).c_str());
        return;
    }
    fatal_system_error("Can't open temporary file", shown_name(tried.c_str()), error);
}

// The mode a complete new archive takes: for a new archive what a new file
// gets under the umask; otherwise the old archive's, with its owner and its
// group where they can be kept. Permissions meant for the old group are not
// handed to another one.
mode_t UpdateTransaction::final_mode(int fd) const {
    if (!place_.existed) return 0666 & ~umask_;
    const struct stat& old = place_.old_status;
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
std::string UpdateTransaction::keep_new_archive(const std::string& temp_entry) const {
    std::string kept = temp_entry.substr(0, temp_entry.size() - std::strlen(TEMP_SUFFIX)) + KEPT_SUFFIX;
    const int directory = directory_;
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

// The directory that holds the archive, with entry (the new archive's name
// there). A directory that may be searched but not read was opened with
// O_PATH, which takes no fsync: then the file system that holds it is
// flushed whole, through the new archive. errno tells a failure.
bool UpdateTransaction::flush_directory(const std::string& entry) const {
    if ((fcntl(directory_, F_GETFL) & O_PATH) == 0) return fsync(directory_) == 0;
    const int fd = openat(directory_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
void UpdateTransaction::flush_directory_or_report(Run& run, const char* archive_name, const std::string& entry,
                                                  bool in_place) const {
    if (flush_directory(entry)) return;
    report_system_error(("Can't flush the directory of " + std::string(archive_name) + " to disk").c_str(), errno);
    std::fputs(in_place ? "The new archive is in place but may not be durable\n"
                        : "The saved archive may not be durable\n",
               stderr);
    run.member_failed = true;
}

// rename replaces the target in one step, so the archive exists under its
// name at every moment. The complete new archive is flushed with fsync
// rather than fdatasync, since its final mode and owner were set after its
// data was written.
void UpdateTransaction::finish(Run& run, const char* archive_name) {
    const bool durable = flushes_wanted();
    bool failed = !end_archive_text(run.out);
    int error = failed ? errno : 0;  // the first failure's
    const int fd = fileno(run.out.file);
    // A file system without modes keeps the private one.
    if (!failed) fchmod(fd, final_mode(fd));
    if (!failed && durable && fsync(fd) != 0) {
        failed = true;
        error = errno;
    }
    if (text_close(run.out) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (failed) fatal_system_error("Can't write", shown_name((place_.prefix + temp_entry_).c_str()), error);
    const std::string temp_entry = temp_entry_;
    temp_entry_[0] = '\0';

    if (renameat(directory_, temp_entry.c_str(), directory_, place_.entry.c_str()) == 0) {
        std::fprintf(stderr, place_.existed ? "Updated archive: %s\n" : "New archive: %s\n", archive_name);
        if (durable) flush_directory_or_report(run, archive_name, place_.entry, true);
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
    std::fprintf(stderr, "Archive saved as %s\n", (place_.prefix + kept).c_str());
    if (durable) flush_directory_or_report(run, archive_name, kept, false);
}

}  // namespace jov
