// The command line and the member loop: one command on one archive per run.
//
// Commands that change the archive (a, r, d) write a complete new archive to
// a temporary file beside the old one and put it in the old one's place with
// a single rename, only after it was written and closed without error. Until
// then the exit handler removes the unfinished temporary archive, so a fatal
// error or an interrupt leaves the old archive as it was.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "jov/driver.h"
#include "jov/lz.h"
#include "jov/transport.h"

namespace jov {

bool member_failed;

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

constexpr const char* ARCHIVE_TITLE = "JOV e-mailable archive: ";
// The build passes the project's version; the package carries the same.
constexpr const char* VERSION_TEXT = "jov " JOV_VERSION "\n";
// A title line longer than this is at risk of being re-wrapped in mail,
// which would turn its second half into code.
constexpr std::size_t TITLE_LINE_LIMIT = 72;
// "-" as the archive name: the archive is read from standard input, or a
// new one is written to standard output. A file named "-" is "./-".
constexpr const char* STREAM_NAME = "-";
constexpr int TEMP_NAME_ATTEMPTS = 100;

// 32-bit: an archive can hold more members than a 16-bit count reaches, and
// a count that wrapped would skip the completion of d or r.
std::int32_t named_count;
std::int32_t processed_count;
std::string temp_archive_name;
bool temp_archive_finished;   // closed without error: no longer removed at exit

// The temporary name as the signal handler sees it (no allocation there).
char signal_temp_name[4096];

void remove_on_signal(int sig) {
    if (signal_temp_name[0] != '\0') unlink(signal_temp_name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void set_signal_temp_name(const std::string& name) {
    if (name.size() < sizeof signal_temp_name) {
        std::memcpy(signal_temp_name, name.c_str(), name.size() + 1);
    }
}

// The directory part of the archive name with its final '/', or "" when it
// has none: the temporary archive is made there, so the final rename never
// crosses file systems.
std::string directory_part(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<std::size_t>(slash - path + 1)) : std::string();
}

// The archive's name as the title line carries it: the base name only (the
// directories it lies in are the sender's business), with every byte that
// is not printable seven-bit text shown as '?', cut so that the whole title
// line stays within TITLE_LINE_LIMIT characters.
std::string title_name(const char* archive_name) {
    std::string name(archive_name);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash + 1 < name.size()) name.erase(0, slash + 1);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    }
    const std::size_t room = TITLE_LINE_LIMIT - 1 - std::strlen(ARCHIVE_TITLE);
    if (name.size() > room) name.resize(room);
    return name;
}

void open_temp_archive(const char* archive_name) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device entropy;
    std::mt19937 pick(entropy() ^ static_cast<unsigned>(getpid()));
    const std::string dir = directory_part(archive_name);
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string name = dir + "jov";
        for (int i = 0; i < 6; ++i) name += LETTERS[pick() % (sizeof LETTERS - 1)];
        name += ".tmp";
        // Created exclusively: an existing file is never opened or truncated.
        if (text_open(archive_out, name.c_str(), ARCHIVE_TITLE, title_name(archive_name).c_str()) == 1) {
            temp_archive_name = name;
            set_signal_temp_name(name);
            return;
        }
        if (errno != EEXIST) break;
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

// What opening the old archive found.
struct OldArchive {
    bool shares_standard_input = false;  // its text is what the prompts would read
    bool has_title = true;
};

// Opens the old archive: a named file, or standard input for "-". For a, a
// missing or empty file means a new archive; a file that exists but cannot
// be read, or holds something other than an archive, is refused rather
// than replaced.
OldArchive open_old_archive(char command, const char* archive_name) {
    OldArchive old;
    std::FILE* file = nullptr;
    if (is_stream_name(archive_name)) {
        old.shares_standard_input = true;
        const int fd = dup(STDIN_FILENO);
        file = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (file == nullptr && fd >= 0) close(fd);
        if (file == nullptr) fatal_error("Can't open ", "standard input");
    } else {
        file = std::fopen(archive_name, "r");
        if (file == nullptr) {
            if (command != 'A' || errno != ENOENT) fatal_error("Can't open ", archive_name);
            return old;
        }
        old.shares_standard_input = same_file(fileno(file), STDIN_FILENO);
    }
    if (text_open(archive_in, file) >= 0) return old;
    if (std::ferror(archive_in.file)) fatal_error("Can't read", nullptr);
    if (command == 'A') {
        struct stat st;
        const bool empty_file = fstat(fileno(archive_in.file), &st) == 0 && S_ISREG(st.st_mode) &&
                                st.st_size == 0;
        if (!empty_file) fatal_error("Not an archive: ", archive_name);
        return old;
    }
    std::fprintf(stderr, "No archive found in %s\n",
                 is_stream_name(archive_name) ? "standard input" : shown_name(archive_name).c_str());
    old.has_title = false;
    return old;
}

// Where x's prompts read their answers: standard input, unless the archive
// itself comes from there; then the terminal, or nobody when there is none.
std::FILE* open_answers(const OldArchive& old) {
    if (!old.shares_standard_input) return stdin;
    const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    std::FILE* tty = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (tty == nullptr && fd >= 0) close(fd);
    return tty;
}

// A new archive for standard output is built in an unlinked temporary file,
// since the header of every member is rewritten once its data is written,
// and copied out only once it is complete.
void open_archive_for_output() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) fatal_error("Can't open temporary file", nullptr);
    text_open(archive_out, file, ARCHIVE_TITLE, STREAM_NAME);
}

void list_member() {
    if (processed_count == 0) {
        std::fputs("Filename    Original Size  CRC Method\n"
                   "----------- ------------- ---- ------\n",
                   stderr);
    }
    const std::string name = shown_name(member_name());
    // The method identifier comes from the archive as well.
    char method[6] = {};
    std::memcpy(method, header_image.data(), 5);
    std::fprintf(stderr, "%-14s%s %10lu %04X %5.5s\n", name.c_str(),
                 header_image[19] > 14 ? "\n              " : "",
                 static_cast<unsigned long>(original_size), static_cast<unsigned>(header_crc),
                 shown_name(method).c_str());
}

// The add phase: the named arguments in command-line order. run collects
// the names added, which select the old members that the new ones replace.
void add_named_files(int argc, char** argv, AddRun& run) {
    struct stat st;
    for (std::FILE* archive : {archive_in.file, archive_out.file}) {
        if (archive != nullptr && fstat(fileno(archive), &st) == 0) run.archives.emplace_back(st.st_dev, st.st_ino);
    }
    for (int i = 3; i < argc; ++i) processed_count += add_named_path(argv[i], run);
}

void report_system_error(const char* operation, int error) {
    const char* text = std::strerror(error);
    std::fprintf(stderr, "%s: %s\n", operation, text ? text : "Unknown error");
}

// Writes the end marker and its line end and cuts the file there: a member
// that fell back to storing can leave abandoned text behind the end. True
// when everything so far reached the file.
bool end_archive_text() {
    text_put_byte_forced(0, archive_out);
    std::putc('\n', archive_out.file);
    bool failed = std::fflush(archive_out.file) != 0 || std::ferror(archive_out.file);
    if (!failed) failed = ftruncate(fileno(archive_out.file), ftello(archive_out.file)) != 0;
    return !failed;
}

void finish_archive_on_output() {
    bool failed = !end_archive_text();
    std::rewind(archive_out.file);
    while (!failed) {
        const std::size_t n = std::fread(copy_buffer.data(), 1, copy_buffer.size(), archive_out.file);
        if (n == 0) break;
        failed = std::fwrite(copy_buffer.data(), 1, n, stdout) != n;
    }
    failed = failed || std::ferror(archive_out.file) || std::fflush(stdout) != 0;
    text_close(archive_out);
    if (failed) fatal_error("Can't write", nullptr);
    std::fputs("New archive on standard output\n", stderr);
}

// Ends the new archive, checks that it was written, and puts it in the old
// archive's place. rename replaces the target in one step, so the archive
// exists under its name at every moment.
void finish_new_archive(const char* archive_name) {
    bool failed = !end_archive_text();
    const int fd = fileno(archive_out.file);

    struct stat old_archive;
    const bool existed = lstat(archive_name, &old_archive) == 0;
    if (existed && stat(archive_name, &old_archive) == 0 && S_ISREG(old_archive.st_mode)) {
        fchmod(fd, old_archive.st_mode & 07777);
    }
    if (text_close(archive_out) != 0) failed = true;
    if (failed) fatal_error("Can't write", nullptr);
    temp_archive_finished = true;
    signal_temp_name[0] = '\0';

    if (std::rename(temp_archive_name.c_str(), archive_name) == 0) {
        std::fprintf(stderr, existed ? "Updated archive: %s\n" : "New archive: %s\n", archive_name);
        return;
    }
    // The new archive is complete but did not take the old one's place.
    member_failed = true;
    if (errno == EACCES || errno == EPERM) {
        std::fprintf(stderr, "Permission denied for %s\nArchive saved as %s\n", archive_name,
                     temp_archive_name.c_str());
    } else {
        report_system_error("rename", errno);
    }
}

void reset_run_state() {
    named_count = 0;
    processed_count = 0;
    temp_archive_name.clear();
    temp_archive_finished = false;
    member_failed = false;
    archive_in = TextStream{nullptr, 0, 0};
    archive_out = TextStream{nullptr, 0, 0};
}

}  // namespace

std::string shown_name(const char* name) { return shown_text(name, std::strlen(name)); }

int open_without_waiting(const char* name, int flags) { return open_without_waiting(AT_FDCWD, name, flags); }

int open_without_waiting(int dir_fd, const char* name, int flags) {
    const int fd = openat(dir_fd, name, flags | O_NONBLOCK, 0666);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int name_matches(const char* name, const char* pattern) {
    for (;;) {
        if (*pattern == '*') {
            ++pattern;
            while (*name != *pattern && *name != '\0') ++name;
        } else if (*pattern == '?') {
            ++pattern;
            if (*name == '\0') return 0;
            ++name;
        } else {
            if (*name != *pattern) return 0;
            if (*name == '\0') return 1;
            ++name;
            ++pattern;
        }
    }
}

namespace {
// Marks every named argument that the current member matches.
void note_matching_arguments(int argc, char** argv, std::vector<bool>& matched) {
    for (int i = 3; i < argc; ++i) {
        if (name_matches(member_name(), argv[i])) matched[static_cast<std::size_t>(i)] = true;
    }
}

// Reports each named argument that selected no member (once, however often
// it was typed).
void report_unmatched_arguments(int argc, char** argv, const std::vector<bool>& matched) {
    for (int i = 3; i < argc; ++i) {
        if (matched[static_cast<std::size_t>(i)]) continue;
        int earlier = 3;
        while (earlier < i && std::strcmp(argv[i], argv[earlier]) != 0) ++earlier;
        if (earlier < i) continue;
        std::fprintf(stderr, "%s: not in archive\n", shown_name(argv[i]).c_str());
        member_failed = true;
    }
}
}  // namespace

int member_selected(int argc, char** argv) {
    if (argc <= 3) return 1;
    for (int i = 3; i < argc; ++i) {
        if (name_matches(member_name(), argv[i])) return 1;
    }
    return 0;
}

void remove_temp_archive() {
    if (temp_archive_name.empty() || temp_archive_finished) return;
    if (archive_out.file != nullptr) text_close(archive_out);
    std::remove(temp_archive_name.c_str());
    temp_archive_name.clear();
    signal_temp_name[0] = '\0';
}

void close_run_files() {
    remove_temp_archive();
    for (std::FILE** file : {&archive_in.file, &archive_out.file, &source_file, &extract_destination}) {
        if (*file != nullptr && *file != stdout) std::fclose(*file);
        *file = nullptr;
    }
}

int run_archiver(int argc, char** argv) {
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

    named_count = argc - 3;
    for (int i = 3; i < argc; ++i) {
        if (std::strpbrk(argv[i], "*?") != nullptr) {
            if (command == 'A') fatal_error("Filenames may not contain '*' and '?'", nullptr);
            named_count = -1;
            break;
        }
    }

    OldArchive old;
    if (command == 'A' && archive_is_stream) {
        open_archive_for_output();
    } else {
        old = open_old_archive(command, archive_name);
        if (changes_archive) {
            register_exit_handler();
            open_temp_archive(archive_name);
        }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> answers(nullptr, std::fclose);
    std::FILE* answer_stream = stdin;
    if (command == 'X' && old.shares_standard_input) {
        answer_stream = open_answers(old);
        answers.reset(answer_stream);
    }
    build_crc_table();

    bool stop = !old.has_title;
    AddRun add_run;
    if (command == 'A') {
        add_named_files(argc, argv, add_run);
        stop = processed_count == 0 || archive_in.file == nullptr;
    }

    std::vector<bool> matched(static_cast<std::size_t>(argc), false);
    while (!stop && read_member_header()) {
        const bool selected = member_selected(argc, argv) != 0;
        if (selected && command != 'A') note_matching_arguments(argc, argv, matched);
        switch (command) {
            case 'A':
                // Dropped when a file of this run took its name.
                add_run.added.count(member_name()) != 0 ? skip_member() : copy_member();
                break;
            case 'D':
                if (selected) {
                    skip_member();
                    ++processed_count;
                } else {
                    copy_member();
                }
                break;
            case 'R':
                if (!selected) {
                    copy_member();
                } else if (add_member(true)) {
                    ++processed_count;
                } else {
                    copy_member();
                    if (argc > 3) member_failed = true;
                }
                break;
            default:  // X, P, L, T
                if (!selected) {
                    skip_member();
                    break;
                }
                if (command == 'L') {
                    list_member();
                    skip_member();
                } else {
                    extract_member(command == 'X'   ? Destination::file
                                   : command == 'P' ? Destination::standard_output
                                                    : Destination::none,
                                   answer_stream);
                }
                ++processed_count;
                // Every name has been met as often as names were given: the
                // rest of the archive need not be read.
                stop = processed_count == named_count &&
                       std::find(matched.begin() + 3, matched.end(), false) == matched.end();
                break;
        }
    }
    if (command != 'A' && old.has_title) report_unmatched_arguments(argc, argv, matched);

    if (changes_archive && processed_count > 0) {
        archive_is_stream ? finish_archive_on_output() : finish_new_archive(archive_name);
    }
    std::fprintf(stderr, "  %d file(s) processed.\n", processed_count);
    if (!old.has_title) member_failed = true;
    return member_failed ? 2 : 0;
}

}  // namespace jov
