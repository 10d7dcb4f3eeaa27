// The add phase of the a command: named files and directory trees turned
// into members, packed here or handed to the packer.
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "parallel/member_packer.h"

namespace jov {

void report_source_failure(const SourceFailure& failure, const char* name) {
    std::fprintf(stderr, failure.message, shown_name(name).c_str());
    if (failure.error != 0) std::fprintf(stderr, ": %s", std::strerror(failure.error));
    std::fputc('\n', stderr);
}

std::FILE* take_source_file(int fd, std::uint32_t& size, SourceFailure& failure) {
    failure = {"Can't open %s", fd < 0 ? errno : 0};
    struct stat st;
    const bool stated = fd >= 0 && fstat(fd, &st) == 0;
    if (fd >= 0 && !stated) failure.error = errno;
    const bool regular = stated && S_ISREG(st.st_mode);
    if (!regular && fd >= 0) close(fd);
    std::FILE* source = regular ? stream_of(fd, "rb") : nullptr;
    if (regular && source == nullptr) failure.error = errno;
    if (source == nullptr) return nullptr;
    if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
        std::fclose(source);
        failure = {"File too large: %s", 0};
        return nullptr;
    }
    size = static_cast<std::uint32_t>(st.st_size);
    return source;
}

void write_member_here(Run& run, std::FILE* source, bool replacing) {
    run.report.member_begun(run.header.name(), replacing);
    if (replacing) skip_member(run.in, run.counts.packed_size);
    write_member(run.out, run.header, run.counts, run.compressor(), source, run.report);
}

namespace {

// Writes every member the packer holds, when there is one: before anything
// else goes to the error stream, so that messages keep their order.
void settle(MemberPacker* packer) {
    if (packer != nullptr) packer->write_all();
}

// Packs the file open as fd as member name, here or through the packer
// when there is one; returns 1 when it was added. The name goes into the
// header image when the member's turn comes, and a file that cannot be
// taken leaves it there as well: the bytes behind a shorter name that
// follows come from it.
int pack_member(Run& run, const std::string& name, int fd, MemberPacker* packer) {
    std::uint32_t size = 0;
    SourceFailure failure;
    FileHandle source(take_source_file(fd, size, failure), std::fclose);
    if (!source || packer == nullptr) {
        settle(packer);
        run.header.put_name(name);
    }
    if (!source) {
        report_source_failure(failure, name.c_str());
        return 0;
    }
    if (packer != nullptr) {
        packer->add(name, std::move(source), size);
    } else {
        write_member_here(run, source.get(), false);
    }
    return 1;
}

// ---- The add phase: named files and directory trees ----
//
// A tree is walked on descriptors: each directory is opened relative to the
// one that holds it with O_DIRECTORY | O_NOFOLLOW, each file with openat, and
// what was opened is checked again with fstat, so an entry swapped for a
// link or a FIFO while the walk runs is neither entered nor read. A
// symbolic link is followed only to a regular file inside the tree,
// never into a directory: the walk cannot loop or leave the tree. Whether
// a link's file lies inside is decided on what was opened through it: the
// kernel's path of that descriptor must lie below the path of the tree's
// own descriptor, both taken from /proc/self/fd, so neither a chain of
// links nor a link changed after it was read can lead outside. A member
// name holds at most MAX_NAME_LENGTH bytes, and each level adds at least
// two, which bounds the depth of the walk.

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// error: the error number of the call that refused the file, or 0.
void report_cant_open(Run& run, const std::string& name, MemberPacker* packer, int error) {
    settle(packer);
    report_source_failure({"Can't open %s", error}, name.c_str());
    run.member_failed = true;
}

// A file the run set out to take and could not leaves its name in the
// header image all the same, as one that is taken does (see MemberHeader).
void leave_name_in_header(Run& run, const std::string& name, MemberPacker* packer) {
    if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) return;  // never reaches the image
    settle(packer);
    run.header.put_name(name);
}

void report_too_long(Run& run, const std::string& name, MemberPacker* packer) {
    settle(packer);
    std::fprintf(stderr, "Name too long: %s\n", shown_name(name.c_str()).c_str());
    run.member_failed = true;
}

// Entries passed over by design: they are named, and the run goes on.
void report_skipped(const std::string& name, const char* why, MemberPacker* packer) {
    settle(packer);
    std::fprintf(stderr, "Skipping %s: %s\n", shown_name(name.c_str()).c_str(), why);
}

// The member name of a typed name: each run of '/' becomes one, and a
// trailing '/' goes, so "proj/" and "proj//" name what "proj" names.
std::string member_name_of(const char* typed) {
    std::string name;
    for (const char* p = typed; *p != '\0'; ++p) {
        if (*p != '/' || name.empty() || name.back() != '/') name += *p;
    }
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

std::string entry_member_name(const std::string& directory, const char* entry) {
    return directory.ends_with('/') ? directory + entry : directory + '/' + entry;  // "/" ends in one
}

// The absolute path at which the file open as fd lies now, as the kernel
// keeps it; empty when it cannot be had.
std::string opened_path(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string path(PATH_MAX, '\0');
    const ssize_t n = readlink(link, path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// True when path lies below the directory at root (both as opened_path
// gives them). A path that could not be had lies nowhere.
bool lies_below(const std::string& path, const std::string& root) {
    if (path.empty() || root.empty()) return false;
    if (root == "/") return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool is_an_archive(const struct stat& st, const AddRun& add) {
    for (const auto& [device, inode] : add.archives) {
        if (st.st_dev == device && st.st_ino == inode) return true;
    }
    return false;
}

// Adds the file open as fd (-1 when the open failed) as member name. A
// named file that is not a regular file cannot be opened as far as the run
// is concerned; one met in a walk is passed over.
std::int32_t add_file(Run& run, int fd, const std::string& name, AddRun& add, bool named) {
    if (fd < 0) {
        const int error = errno;  // the open's
        leave_name_in_header(run, name, add.packer);
        report_cant_open(run, name, add.packer, error);
        return 0;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool lock_file = regular && add.lock_file == std::pair{st.st_dev, st.st_ino};
    if (!regular || lock_file || is_an_archive(st, add)) {
        close(fd);
        leave_name_in_header(run, name, add.packer);
        if (!regular && named) {
            report_cant_open(run, name, add.packer, 0);
        } else {
            const char* why = !regular    ? "not a regular file"
                              : lock_file ? "the update's lock file"
                                          : "the archive itself";
            report_skipped(name, why, add.packer);
            if (named) run.member_failed = true;
        }
        return 0;
    }
    ++add.files_met;
    if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
        close(fd);
        report_too_long(run, name, add.packer);
        return 0;
    }
    if (!pack_member(run, name, fd, add.packer)) {
        run.member_failed = true;
        return 0;
    }
    add.added.insert(name);
    return 1;
}

std::int32_t add_tree(Run& run, int dir_fd, const std::string& name, const std::string& root, AddRun& add);

// One entry of the directory open as dir_fd, reached as member name, in
// the tree whose directory lies at root (its opened_path).
std::int32_t add_entry(Run& run, int dir_fd, const char* entry, const std::string& name, const std::string& root,
                       AddRun& add) {
    if (!add.reached.insert(name).second) {
        ++add.files_met;  // handled where it was met first
        return 0;
    }
    struct stat st;
    if (fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report_cant_open(run, name, add.packer, errno);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
            report_too_long(run, name, add.packer);  // nothing below it could be named either
            return 0;
        }
        const int fd = openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            report_cant_open(run, name, add.packer, errno);
            return 0;
        }
        return add_tree(run, fd, name, root, add);
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
        if (fstatat(dir_fd, entry, &st, 0) != 0) {
            report_skipped(name, "broken link", add.packer);
            return 0;
        }
        if (S_ISDIR(st.st_mode)) {
            report_skipped(name, "link to a directory", add.packer);
            return 0;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        report_skipped(name, "not a regular file", add.packer);
        return 0;
    }
    // What stands there now is checked again on the descriptor.
    const int fd = open_without_waiting(dir_fd, entry, O_RDONLY | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    if (fd >= 0 && link && !lies_below(opened_path(fd), root)) {
        close(fd);
        report_skipped(name, "link out of the tree", add.packer);
        return 0;
    }
    return add_file(run, fd, name, add, false);
}

// Every regular file below the directory open as dir_fd, which is taken
// over and closed here; root is the opened_path of the tree's top.
std::int32_t add_tree(Run& run, int dir_fd, const std::string& name, const std::string& root, AddRun& add) {
    const DirHandle dir(fdopendir(dir_fd));
    if (!dir) {
        const int error = errno;
        close(dir_fd);
        report_cant_open(run, name, add.packer, error);
        return 0;
    }
    std::vector<std::string> entries;
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries.emplace_back(entry->d_name);
        }
    }
    if (errno != 0) report_cant_open(run, name, add.packer, errno);  // the entries read so far are still added
    // std::string compares as unsigned bytes: the same tree always gives
    // the same order, whatever the file system returned.
    std::sort(entries.begin(), entries.end());
    std::int32_t added = 0;
    for (const std::string& entry : entries) {
        added += add_entry(run, dirfd(dir.get()), entry.c_str(), entry_member_name(name, entry.c_str()), root, add);
    }
    return added;
}

}  // namespace

std::int32_t add_named_path(Run& run, const char* typed, AddRun& add) {
    const std::string name = member_name_of(typed);
    if (!add.reached.insert(name).second) return 0;  // named before, or reached in a tree
    if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
        report_too_long(run, name, add.packer);
        return 0;
    }
    // A typed name is the user's own: a link it names is followed.
    const int fd = open_without_waiting(add.directory, typed, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return add_file(run, fd, name, add, true);
    const std::int32_t met_before = add.files_met;
    // The tree is what the typed name leads to: a link met inside it is
    // followed only to a file below that.
    const std::int32_t added = add_tree(run, fd, name, opened_path(fd), add);
    if (add.files_met == met_before) {
        settle(add.packer);
        std::fprintf(stderr, "No files to add in %s\n", shown_name(name.c_str()).c_str());
        run.member_failed = true;
    }
    return added;
}

}  // namespace jov
