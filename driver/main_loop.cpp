// The command line and the member loop: one command on one archive per run.
//
// Commands that change the archive (a, r, d) write a complete new archive to
// a temporary file beside the old one and put it in the old one's place with
// a single rename, only after it was written and closed without error. Until
// then the exit handler removes the unfinished temporary archive, so a fatal
// error or an interrupt leaves the old archive as it was.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
    "If no files are named, all files in archive are processed,\n"
    "   except for commands 'a' and 'd'.\n"
    "\n";

constexpr const char* ARCHIVE_TITLE = "JOV e-mailable archive: ";
constexpr int TEMP_NAME_ATTEMPTS = 100;

// 32-bit: an archive can hold more members than a 16-bit count reaches, and
// a count that wrapped would skip the completion of d or r.
std::int32_t named_count;
std::int32_t processed_count;
std::string temp_archive_name;
bool temp_archive_finished;   // closed without error: no longer removed at exit
std::vector<bool> argument_dropped;  // named files of a that could not be added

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
        if (text_open(archive_out, name.c_str(), ARCHIVE_TITLE, archive_name) == 1) {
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

// Opens the old archive. For a, a missing or empty file means a new archive;
// a file that exists but cannot be read, or holds something other than an
// archive, is refused rather than replaced.
void open_old_archive(char command, const char* archive_name) {
    const int opened = text_open(archive_in, archive_name, nullptr, nullptr);
    if (opened == 0) {
        if (command != 'A' || errno != ENOENT) fatal_error("Can't open ", archive_name);
        return;
    }
    if (opened < 0 && command == 'A') {
        struct stat st;
        const bool empty_file = fstat(fileno(archive_in.file), &st) == 0 && S_ISREG(st.st_mode) &&
                                st.st_size == 0;
        if (!empty_file) fatal_error("Not an archive: ", archive_name);
    }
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

void add_named_files(int argc, char** argv) {
    for (int i = 3; i < argc; ++i) {
        int earlier = 3;
        while (earlier < i && std::strcmp(argv[i], argv[earlier]) != 0) ++earlier;
        if (earlier < i) {
            // A repeat selects old members only if its first occurrence does.
            argument_dropped[static_cast<std::size_t>(i)] = argument_dropped[static_cast<std::size_t>(earlier)];
            continue;
        }
        if (std::strlen(argv[i]) > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
            std::fprintf(stderr, "Name too long: %s\n", shown_name(argv[i]).c_str());
        } else {
            std::strcpy(member_name(), argv[i]);
            if (add_member(false)) {
                ++processed_count;
                continue;
            }
        }
        argument_dropped[static_cast<std::size_t>(i)] = true;
        member_failed = true;
    }
}

void report_system_error(const char* operation, int error) {
    const char* text = std::strerror(error);
    std::fprintf(stderr, "%s: %s\n", operation, text ? text : "Unknown error");
}

// Ends the new archive, checks that it was written, and puts it in the old
// archive's place. rename replaces the target in one step, so the archive
// exists under its name at every moment.
void finish_new_archive(const char* archive_name) {
    text_put_byte_forced(0, archive_out);
    std::putc('\n', archive_out.file);
    bool failed = std::fflush(archive_out.file) != 0 || std::ferror(archive_out.file);
    const int fd = fileno(archive_out.file);
    if (!failed) failed = ftruncate(fd, ftello(archive_out.file)) != 0;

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

void reset_run_state(int argc) {
    named_count = 0;
    processed_count = 0;
    temp_archive_name.clear();
    temp_archive_finished = false;
    argument_dropped.assign(static_cast<std::size_t>(argc), false);
    member_failed = false;
    archive_in = TextStream{nullptr, 0, 0};
    archive_out = TextStream{nullptr, 0, 0};
}

}  // namespace

std::string shown_name(const char* name) {
    std::string shown(name);
    for (char& c : shown) {
        if (is_control_byte(static_cast<unsigned char>(c))) c = '?';
    }
    return shown;
}

int open_without_waiting(const char* name, int flags) {
    const int fd = open(name, flags | O_NONBLOCK, 0666);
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

int member_selected(int argc, char** argv) {
    if (argc <= 3) return 1;
    for (int i = 3; i < argc; ++i) {
        if (argument_dropped[static_cast<std::size_t>(i)]) continue;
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
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("jov 1.00\n", stdout);
        return 0;
    }
    reset_run_state(argc);
    const char command = argc >= 3 && std::strlen(argv[1]) == 1
                             ? static_cast<char>(std::toupper(static_cast<unsigned char>(argv[1][0])))
                             : '\0';
    if (command == '\0' || std::strchr("AXRDPL", command) == nullptr ||
        ((command == 'A' || command == 'D') && argc == 3)) {
        fatal_error(USAGE_TEXT, nullptr);
    }
    const char* archive_name = argv[2];

    named_count = argc - 3;
    for (int i = 3; i < argc; ++i) {
        if (std::strpbrk(argv[i], "*?") != nullptr) {
            if (command == 'A') fatal_error("Filenames may not contain '*' and '?'", nullptr);
            named_count = -1;
            break;
        }
    }

    open_old_archive(command, archive_name);
    if (command == 'A' || command == 'D' || command == 'R') {
        register_exit_handler();
        open_temp_archive(archive_name);
    }
    build_crc_table();

    bool stop = false;
    if (command == 'A') {
        add_named_files(argc, argv);
        stop = processed_count == 0 || archive_in.file == nullptr;
    }

    while (!stop && read_member_header()) {
        const bool selected = member_selected(argc, argv) != 0;
        switch (command) {
            case 'A':
                selected ? skip_member() : copy_member();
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
            default:  // X, P, L
                if (!selected) {
                    skip_member();
                    break;
                }
                if (command == 'L') {
                    list_member();
                    skip_member();
                } else {
                    extract_member(command == 'X');
                }
                ++processed_count;
                stop = processed_count == named_count;
                break;
        }
    }

    if (!temp_archive_name.empty() && processed_count > 0) finish_new_archive(archive_name);
    std::fprintf(stderr, "  %d file(s) processed.\n", processed_count);
    return member_failed ? 2 : 0;
}

}  // namespace jov
