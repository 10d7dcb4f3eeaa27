// Adding and replacing members, and the add phase of the a command, which
// turns named files and directory trees into members.
//
// A provisional header goes out first; the file is packed behind it, or,
// when packing would not make it smaller, stored over the abandoned packed
// text. The final header is then written over the provisional one: header
// bytes are always written with forced shifts, so a header of the same size
// started at the same column takes exactly the same characters and line
// ends, and the data behind it stays untouched.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "jov/driver.h"
#include "jov/lz.h"
#include "jov/support.h"
#include "jov/transport.h"

namespace jov {

std::FILE* source_file = nullptr;

namespace {

struct TextPlace {
    off_t position;
    std::int8_t column;
};

TextPlace save_place() { return {ftello(archive_out.file), archive_out.column}; }

void restore_place(const TextPlace& place) {
    fseeko(archive_out.file, place.position, SEEK_SET);
    archive_out.column = place.column;
}

// Takes fd, open for reading, as source_file when it is a regular file that
// the header's 32-bit sizes can describe; otherwise reports, closes fd and
// returns false. name is the member name, for the messages.
bool take_source_file(int fd, const char* name) {
    struct stat st;
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular && fd >= 0) close(fd);
    source_file = regular ? stream_of(fd, "rb") : nullptr;
    if (source_file == nullptr) {
        std::fprintf(stderr, "Can't open %s\n", shown_name(name).c_str());
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
        std::fclose(source_file);
        source_file = nullptr;
        std::fprintf(stderr, "File too large: %s\n", shown_name(name).c_str());
        return false;
    }
    return true;
}

// Packs the file open as fd under member_name; returns 1 when it was added.
int pack_member(int fd, bool replacing, Compressor& compressor) {
    if (!take_source_file(fd, member_name())) return 0;
    const std::string shown = shown_name(member_name());
    if (replacing) {
        std::fprintf(stderr, "Replacing %s ", shown.c_str());
        skip_member();
    } else {
        std::fprintf(stderr, "Adding %s ", shown.c_str());
    }

    const TextPlace header_place = save_place();
    const auto name_length = static_cast<std::uint8_t>(std::strlen(member_name()));
    header_image[19] = name_length;
    header_size = static_cast<std::uint8_t>(name_length + 25);
    std::memcpy(header_image.data(), "-lh5-", 5);
    // Only header_size matters here: the provisional header's text length
    // depends on nothing else. Its other bytes are left from the last header.
    write_member_header();
    const TextPlace data_place = save_place();

    member_counts.packed_size = 0;
    member_counts.original_size = 0;
    member_counts.data_crc = 0;
    member_counts.incompressible = false;
    TextPackedOutput packed_output(archive_out);
    compressor.compress(source_file, member_counts, packed_output, [] { std::fputc('.', stderr); });
    if (member_counts.incompressible) {
        header_image[3] = '0';
        std::rewind(source_file);
        restore_place(data_place);
        archive_out.shift = SHIFT_NONE;  // the first stored byte announces its shift
        store_member();
    }
    header_crc = member_counts.data_crc;
    std::fclose(source_file);
    source_file = nullptr;

    header_put_field(5, 4, member_counts.packed_size);
    header_put_field(9, 4, member_counts.original_size);
    static constexpr std::uint8_t FIXED_FIELDS[] = {0, 0, 0, 0, 0x20, 0x01};
    std::memcpy(header_image.data() + 13, FIXED_FIELDS, sizeof FIXED_FIELDS);
    header_image[static_cast<std::size_t>(header_size - 3)] = 0x20;
    header_image[static_cast<std::size_t>(header_size - 2)] = 0;
    header_image[static_cast<std::size_t>(header_size - 1)] = 0;

    const off_t end_position = ftello(archive_out.file);
    restore_place(header_place);
    write_member_header();  // the shift is left as the provisional header left it
    fseeko(archive_out.file, end_position, SEEK_SET);
    std::putc('\n', archive_out.file);
    archive_out.column = 0;

    const auto text_length = static_cast<std::uint32_t>(ftello(archive_out.file) - header_place.position);
    const std::uint32_t ratio = compression_ratio(text_length, member_counts.original_size);
    std::fprintf(stderr, " %u.%u%%\n", ratio / 10, ratio % 10);
    return 1;
}

// ---- The add phase: named files and directory trees ----
//
// A tree is walked on descriptors: each directory is opened relative to the
// one that holds it with O_DIRECTORY | O_NOFOLLOW, each file with openat, and
// what was opened is checked again with fstat, so an entry swapped for a
// link or a FIFO while the walk runs is neither entered nor read. A
// symbolic link is followed only to a regular file,
// never into a directory: the walk cannot loop or leave the tree. A member
// name holds at most MAX_NAME_LENGTH bytes, and each level adds at least
// two, which bounds the depth of the walk.

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void report_cant_open(const std::string& name) {
    std::fprintf(stderr, "Can't open %s\n", shown_name(name.c_str()).c_str());
    member_failed = true;
}

void report_too_long(const std::string& name) {
    std::fprintf(stderr, "Name too long: %s\n", shown_name(name.c_str()).c_str());
    member_failed = true;
}

// Entries passed over by design: they are named, and the run goes on.
void report_skipped(const std::string& name, const char* why) {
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

bool is_an_archive(const struct stat& st, const AddRun& run) {
    for (const auto& [device, inode] : run.archives) {
        if (st.st_dev == device && st.st_ino == inode) return true;
    }
    return false;
}

// Adds the file open as fd (-1 when the open failed) as member name. A
// named file that is not a regular file cannot be opened as far as the run
// is concerned; one met in a walk is passed over.
std::int32_t add_file(int fd, const std::string& name, AddRun& run, bool named) {
    if (fd < 0) {
        report_cant_open(name);
        return 0;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || is_an_archive(st, run)) {
        close(fd);
        if (!regular && named) {
            report_cant_open(name);
        } else {
            report_skipped(name, regular ? "the archive itself" : "not a regular file");
            if (named) member_failed = true;
        }
        return 0;
    }
    ++run.files_met;
    if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
        close(fd);
        report_too_long(name);
        return 0;
    }
    std::memcpy(member_name(), name.c_str(), name.size() + 1);
    if (!pack_member(fd, false, *run.compressor)) {
        member_failed = true;
        return 0;
    }
    run.added.insert(name);
    return 1;
}

std::int32_t add_tree(int dir_fd, const std::string& name, AddRun& run);

// One entry of the directory open as dir_fd, reached as member name.
std::int32_t add_entry(int dir_fd, const char* entry, const std::string& name, AddRun& run) {
    if (!run.reached.insert(name).second) {
        ++run.files_met;  // handled where it was met first
        return 0;
    }
    struct stat st;
    if (fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report_cant_open(name);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
            report_too_long(name);  // nothing below it could be named either
            return 0;
        }
        const int fd = openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            report_cant_open(name);
            return 0;
        }
        return add_tree(fd, name, run);
    }
    int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    if (S_ISLNK(st.st_mode)) {
        if (fstatat(dir_fd, entry, &st, 0) != 0) {
            report_skipped(name, "broken link");
            return 0;
        }
        if (S_ISDIR(st.st_mode)) {
            report_skipped(name, "link to a directory");
            return 0;
        }
    } else {
        flags |= O_NOFOLLOW;
    }
    if (!S_ISREG(st.st_mode)) {
        report_skipped(name, "not a regular file");
        return 0;
    }
    // What stands there now is checked again on the descriptor.
    return add_file(open_without_waiting(dir_fd, entry, flags), name, run, false);
}

// Every regular file below the directory open as dir_fd, which is taken
// over and closed here.
std::int32_t add_tree(int dir_fd, const std::string& name, AddRun& run) {
    const DirHandle dir(fdopendir(dir_fd));
    if (!dir) {
        close(dir_fd);
        report_cant_open(name);
        return 0;
    }
    std::vector<std::string> entries;
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries.emplace_back(entry->d_name);
        }
    }
    if (errno != 0) report_cant_open(name);  // the entries read so far are still added
    // std::string compares as unsigned bytes: the same tree always gives
    // the same order, whatever the file system returned.
    std::sort(entries.begin(), entries.end());
    std::int32_t added = 0;
    for (const std::string& entry : entries) {
        added += add_entry(dirfd(dir.get()), entry.c_str(), entry_member_name(name, entry.c_str()), run);
    }
    return added;
}

}  // namespace

std::int32_t add_named_path(const char* typed, AddRun& run) {
    const std::string name = member_name_of(typed);
    if (!run.reached.insert(name).second) return 0;  // named before, or reached in a tree
    if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
        report_too_long(name);
        return 0;
    }
    // A typed name is the user's own: a link it names is followed.
    const int fd = open_without_waiting(typed, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return add_file(fd, name, run, true);
    const std::int32_t met_before = run.files_met;
    const std::int32_t added = add_tree(fd, name, run);
    if (run.files_met == met_before) {
        std::fprintf(stderr, "No files to add in %s\n", shown_name(name.c_str()).c_str());
        member_failed = true;
    }
    return added;
}

int add_member(bool replacing, Compressor& compressor) {
    const char* name = member_name();
    const bool may_open = !replacing || name_stays_inside(name);
    const int fd = may_open ? open_without_waiting(name, O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) {
        std::fprintf(stderr, "Can't open %s\n", shown_name(name).c_str());
        return 0;
    }
    return pack_member(fd, replacing, compressor);
}

void store_member() {
    member_counts.original_size = 0;
    member_counts.data_crc = 0;
    for (;;) {
        const auto n = static_cast<std::uint16_t>(std::fread(copy_buffer.data(), 1, COPY_CHUNK, source_file));
        if (n == 0) break;
        write_archive_tracked(copy_buffer.data(), n, archive_out, member_counts);
        member_counts.original_size += n;
    }
    member_counts.packed_size = member_counts.original_size;
}

std::uint32_t compression_ratio(std::uint32_t text_length, std::uint32_t plain_size) {
    std::uint32_t t = text_length;
    std::uint32_t p = plain_size;
    for (int i = 0; i < 3; ++i) {
        if (t > 0x19999999u) {
            p /= 10;
        } else {
            t *= 10;
        }
    }
    if (t > 0xFFFFFFFFu - p / 2) {
        t /= 2;
        p /= 2;
    }
    return p == 0 ? 0 : (t + p / 2) / p;
}

}  // namespace jov
