// Opening the archive a command names: see archive_open.h.
#include "archive_open.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "text/message_text.h"

namespace jov {

namespace {

// Two descriptors that lead to one file (an archive named /dev/stdin, or
// redirected from the file it names).
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && same_inode(sa, sb);
}

// Reads up to the title line of the old archive. Without one, a refuses to
// replace what is not an archive (an empty file, of old_size 0, is a new
// archive), and the other commands say that the text holds no archive.
void read_old_title(Run& run, char command, const char* archive_name, std::FILE* file, off_t old_size, OldArchive& old,
                    std::FILE* title_echo) {
    if (TitleLine title; text_open(run.in, file, title) >= 0) {
        std::fputs(title.shown().c_str(), title_echo);
        old.title = title.title();
        return;
    }
    if (std::ferror(run.in.file)) fatal_system_error("Can't read", archive_shown_name(archive_name), errno);
    if (command == 'A') {
        if (old_size != 0) fatal_error("Not an archive: ", archive_name);
        return;
    }
    std::fprintf(stderr, "No archive found in %s\n", archive_shown_name(archive_name).c_str());
    old.has_title = false;
    run.member_failed = true;
}

// True when the old archive's file holds another archive after the end of
// the first one: a, r and d could only rewrite the first, and would lose
// the others. Read once on its own, quietly; a text that cannot be read
// to the end of its first archive is left to the run to report.
bool holds_several_archives(const UpdateTransaction& update) {
    std::FILE* file = update.reopen_old_archive();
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

}  // namespace

bool is_stream_name(const char* archive_name) { return std::strcmp(archive_name, STREAM_NAME) == 0; }

std::string archive_shown_name(const char* archive_name) {
    return is_stream_name(archive_name) ? "standard input" : shown_name(archive_name);
}

OldArchive open_archive_to_read(Run& run, char command, const char* archive_name, std::FILE* title_echo) {
    if (archive_name[0] == '\0') fatal_error("Empty archive name", nullptr);
    OldArchive old;
    std::FILE* file = nullptr;
    if (is_stream_name(archive_name)) {
        old.shares_standard_input = true;
        file = stream_of(dup(STDIN_FILENO), "r");
        if (file == nullptr) fatal_system_error("Can't open", "standard input", errno);
    } else {
        file = std::fopen(archive_name, "r");
        if (file == nullptr) fatal_system_error("Can't open", archive_name, errno);
        old.shares_standard_input = same_file(fileno(file), STDIN_FILENO);
    }
    read_old_title(run, command, archive_name, file, 0, old, title_echo);
    return old;
}

OldArchive open_archive_to_update(Run& run, char command, const char* archive_name, mode_t umask,
                                  std::optional<UpdateTransaction>& update) {
    if (archive_name[0] == '\0') fatal_error("Empty archive name", nullptr);
    // What the name leads to now; the opened file is checked again below.
    struct stat named;
    if (stat(archive_name, &named) == 0 && !S_ISREG(named.st_mode)) {
        fatal_error("Not a regular file: ", archive_name);
    }
    update.emplace(archive_name, umask);
    ArchivePlace& place = update->place();
    OldArchive old;
    // Without waiting: a FIFO put in the archive's place meanwhile cannot
    // hold the run (the flag does nothing to a regular file).
    const int fd = update->open_old_archive();
    if (fd < 0) {
        if (command != 'A' || errno != ENOENT) fatal_system_error("Can't open", archive_name, errno);
        return old;
    }
    const bool regular = fstat(fd, &place.old_status) == 0 && S_ISREG(place.old_status.st_mode);
    if (!regular) close(fd);
    std::FILE* file = regular ? stream_of(fd, "r") : nullptr;
    if (file == nullptr) fatal_error("Not a regular file: ", archive_name);
    place.existed = true;
    read_old_title(run, command, archive_name, file, place.old_status.st_size, old, stderr);
    if (old.has_title && holds_several_archives(*update)) fatal_error("More than one archive in ", archive_name);
    return old;
}

std::FILE* open_answers(const OldArchive& old) {
    if (!old.shares_standard_input) return stdin;
    return stream_of(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC), "r");
}

// The text is decoded to its end first, so that every run of the same
// text, on any number of threads and however far it read, reports the
// same.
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

}  // namespace jov
