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
#include "archive/archive.h"
#include "lz/lz.h"
#include "stream/stream.h"
#include "text/text_stream.h"

namespace jov {

namespace {

// Opens fd, open for reading, as a stream when it is a regular file that
// the header's 32-bit sizes can describe, and sets size to the file's;
// otherwise closes fd and returns null, with failure set to the message
// (its %s the member name).
std::FILE* take_source_file(int fd, std::uint32_t& size, const char*& failure) {
    struct stat st;
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular && fd >= 0) close(fd);
    std::FILE* source = regular ? stream_of(fd, "rb") : nullptr;
    failure = "Can't open %s\n";
    if (source == nullptr) return nullptr;
    if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
        std::fclose(source);
        failure = "File too large: %s\n";
        return nullptr;
    }
    size = static_cast<std::uint32_t>(st.st_size);
    return source;
}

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
    const char* failure = nullptr;
    FileHandle source(take_source_file(fd, size, failure), std::fclose);
    if (!source || packer == nullptr) {
        settle(packer);
        std::memcpy(run.header.name(), name.c_str(), name.size() + 1);
    }
    if (!source) {
        std::fprintf(stderr, failure, shown_name(name.c_str()).c_str());
        return 0;
    }
    if (packer != nullptr) {
        packer->add(name, std::move(source), size);
    } else {
        write_member_here(run, source.get(), false);
    }
    return 1;
}

}  // namespace

void announce_member(Run& run, bool replacing) {
    const std::string shown = shown_name(run.header.name());
    if (replacing) {
        std::fprintf(stderr, "Replacing %s ", shown.c_str());
        skip_member(run.in, run.counts.packed_size);
    } else {
        std::fprintf(stderr, "Adding %s ", shown.c_str());
    }
}

void report_ratio(std::uint32_t text_length, std::uint32_t original_size) {
    const std::uint32_t ratio = compression_ratio(text_length, original_size);
    std::fprintf(stderr, " %u.%u%%\n", ratio / 10, ratio % 10);
}

void write_member_here(Run& run, std::FILE* source, bool replacing) {
    announce_member(run, replacing);
    const WrittenMember written = write_member(run, source, [] { std::fputc('.', stderr); }, {});
    report_ratio(written.text_length, run.counts.original_size);
}

void store_member(Run& run, std::FILE* source) {
    MemberCounts& counts = run.counts;
    counts.original_size = 0;
    counts.data_crc = 0;
    for (;;) {
        const auto n = static_cast<std::uint16_t>(std::fread(run.copy_buffer.data(), 1, COPY_CHUNK, source));
        if (n == 0) break;
        write_archive_tracked(run.copy_buffer.data(), n, run.out, counts);
        counts.original_size += n;
    }
    counts.packed_size = counts.original_size;
}

TextPlace save_place(const TextStream& out) { return {ftello(out.file), out.column}; }

void restore_place(TextStream& out, const TextPlace& place) {
    fseeko(out.file, place.position, SEEK_SET);
    out.column = place.column;
}

TextPlace begin_member(Run& run) {
    MemberHeader& header = run.header;
    const TextPlace header_place = save_place(run.out);
    const auto name_length = static_cast<std::uint8_t>(std::strlen(header.name()));
    header.image[19] = name_length;
    header.size = static_cast<std::uint8_t>(name_length + 25);
    std::memcpy(header.image.data(), "-lh5-", 5);
    // Only header.size matters here: the provisional header's text length
    // depends on nothing else. Its other bytes are left from the last header.
    write_member_header(run.out, header);
    return header_place;
}

void begin_stored_data(Run& run, const TextPlace& data_place) {
    run.header.image[3] = '0';
    restore_place(run.out, data_place);
    run.out.shift = SHIFT_NONE;  // the first stored byte announces its shift
}

std::uint32_t end_member(Run& run, const TextPlace& header_place) {
    MemberHeader& header = run.header;
    TextStream& out = run.out;
    const MemberCounts& counts = run.counts;
    header.crc = counts.data_crc;
    header.put_field(5, 4, counts.packed_size);
    header.put_field(9, 4, counts.original_size);
    static constexpr std::uint8_t FIXED_FIELDS[] = {0, 0, 0, 0, 0x20, 0x01};
    std::memcpy(header.image.data() + 13, FIXED_FIELDS, sizeof FIXED_FIELDS);
    header.image[static_cast<std::size_t>(header.size - 3)] = 0x20;
    header.image[static_cast<std::size_t>(header.size - 2)] = 0;
    header.image[static_cast<std::size_t>(header.size - 1)] = 0;

    const off_t end_position = ftello(out.file);
    restore_place(out, header_place);
    write_member_header(out, header);  // the shift is left as the provisional header left it
    fseeko(out.file, end_position, SEEK_SET);
    std::putc('\n', out.file);
    out.column = 0;
    const auto text_length = static_cast<std::uint32_t>(ftello(out.file) - header_place.position);
    if (run.member_ended) run.member_ended();
    return text_length;
}

WrittenMember write_member(Run& run, std::FILE* source, const std::function<void()>& mark,
                           const std::function<void()>& repaired) {
    const TextPlace header_place = begin_member(run);
    const TextPlace data_place = save_place(run.out);
    MemberCounts& counts = run.counts;
    counts = MemberCounts{};
    TextPackedOutput packed(run.out);
    run.compressor().compress(source, counts, packed, mark, repaired);
    const bool stored = counts.incompressible;
    if (stored) {
        begin_stored_data(run, data_place);
        std::rewind(source);
        store_member(run, source);
    }
    return {end_member(run, header_place), stored};
}

namespace {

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

void report_cant_open(Run& run, const std::string& name, MemberPacker* packer) {
    settle(packer);
    std::fprintf(stderr, "Can't open %s\n", shown_name(name.c_str()).c_str());
    run.member_failed = true;
}

// A file the run set out to take and could not leaves its name in the
// header image all the same, as one that is taken does: the provisional
// header of the next member takes the bytes behind a shorter name from it,
// and with its last byte the shift that member's data starts from.
void leave_name_in_header(Run& run, const std::string& name, MemberPacker* packer) {
    if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) return;  // never reaches the image
    settle(packer);
    std::memcpy(run.header.name(), name.c_str(), name.size() + 1);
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
        leave_name_in_header(run, name, add.packer);
        report_cant_open(run, name, add.packer);
        return 0;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool lock_file = regular && add.lock_file == std::pair{st.st_dev, st.st_ino};
    if (!regular || lock_file || is_an_archive(st, add)) {
        close(fd);
        leave_name_in_header(run, name, add.packer);
        if (!regular && named) {
            report_cant_open(run, name, add.packer);
        } else {
            const char* why = !regular ? "not a regular file" : lock_file ? "the update's lock file" : "the archive itself";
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
        report_cant_open(run, name, add.packer);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
            report_too_long(run, name, add.packer);  // nothing below it could be named either
            return 0;
        }
        const int fd = openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            report_cant_open(run, name, add.packer);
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
        close(dir_fd);
        report_cant_open(run, name, add.packer);
        return 0;
    }
    std::vector<std::string> entries;
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries.emplace_back(entry->d_name);
        }
    }
    if (errno != 0) report_cant_open(run, name, add.packer);  // the entries read so far are still added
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
    const int fd = open_without_waiting(typed, O_RDONLY | O_NOCTTY | O_CLOEXEC);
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

namespace {
// Opens the file that replaces the member name as r finds it, with its
// size; null, with failure set, when it cannot be taken. The name is the
// sender's: it is walked as x walks the names it creates, and no link is
// followed, neither in a directory nor at the file itself.
FileHandle open_replacement(const char* name, std::uint32_t& size, const char*& failure) {
    failure = "Can't open %s\n";
    const char* last;
    const int dir_fd = open_member_directory(name, false, last);
    const int fd =
        dir_fd == -1 ? -1 : open_without_waiting(dir_fd, last, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    close_member_directory(dir_fd);
    if (fd < 0) return FileHandle(nullptr, std::fclose);
    return FileHandle(take_source_file(fd, size, failure), std::fclose);
}
}  // namespace

ReplacementLookahead::Entry ReplacementLookahead::entry_for(const char* name) {
    Entry entry;
    entry.name = name;
    entry.source = open_replacement(name, entry.size, entry.failure);
    entry.kind = entry.source ? Entry::Kind::held : Entry::Kind::failed;
    return entry;
}

int replace_member(Run& run) {
    std::uint32_t size = 0;
    const char* failure = nullptr;
    FileHandle source = open_replacement(run.header.name(), size, failure);
    if (!source) {
        std::fprintf(stderr, failure, shown_name(run.header.name()).c_str());
        return 0;
    }
    write_member_here(run, source.get(), true);
    return 1;
}

ReplacementLookahead::ReplacementLookahead(MemberPacker& packer, std::FILE* archive, int argc, char** argv)
    : packer_(packer), in_(std::make_unique<TextStream>()), argc_(argc), argv_(argv) {
    *in_ = TextStream{nullptr, 0, 0};
    std::string title;
    usable_ = archive != nullptr && text_open(*in_, archive, title) > 0;
    ended_ = !usable_;
}

ReplacementLookahead::~ReplacementLookahead() {
    if (in_->file != nullptr) text_close(*in_);
}

// The next member the command names, with its file opened; false at the
// end of the archive, or where the reading fails.
bool ReplacementLookahead::read_next(Entry& entry) {
    try {
        while (!ended_ && read_member_header(*in_, header_, counts_) != 0) {
            const bool selected = member_selected(header_.name(), argc_, argv_) != 0;
            skip_member(*in_, counts_.packed_size);
            if (!selected) continue;
            entry = entry_for(header_.name());
            return true;
        }
    } catch (const FatalError&) {
        // The member loop reports it when it reaches it.
    }
    ended_ = true;
    return false;
}

void ReplacementLookahead::top_up() {
    for (;;) {
        for (; settled_ < entries_.size(); ++settled_) {
            Entry& entry = entries_[settled_];
            if (entry.kind != Entry::Kind::held) continue;
            // One too large to wait is packed in its turn, and nothing
            // behind it is handed out before.
            if (entry.size > MemberPacker::LARGE_MEMBER || !packer_.has_room(entry.size)) return;
            packer_.hand_out(entry.name, std::move(entry.source), entry.size);
            entry.kind = Entry::Kind::handed_out;
        }
        if (ended_ || entries_.size() >= MAX_ENTRIES) return;
        Entry entry;
        if (!read_next(entry)) return;
        entries_.push_back(std::move(entry));
    }
}

int ReplacementLookahead::replace(Run& run) {
    top_up();
    const char* name = run.header.name();
    if (entries_.empty() || entries_.front().name != name) {
        // The two readings disagree (the archive changed meanwhile): the
        // rest is replaced one member at a time, still in the packer's
        // order of window images.
        entries_.clear();
        settled_ = 0;
        ended_ = true;
        packer_.discard_pending();
        entries_.push_back(entry_for(name));
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    if (settled_ > 0) --settled_;
    int replaced = 1;
    switch (entry.kind) {
        case Entry::Kind::failed:
            std::fprintf(stderr, entry.failure, shown_name(name).c_str());
            replaced = 0;
            break;
        case Entry::Kind::handed_out:
            packer_.write_next(true);
            break;
        case Entry::Kind::held:
            packer_.write_large(entry.name, std::move(entry.source), true);
            break;
    }
    top_up();
    return replaced;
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
