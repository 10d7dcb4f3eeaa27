// The command line's options: see options.h.
#include "options.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "archive/archive.h"

namespace jov {

namespace {

constexpr int JSON_OPTION = 256;  // long options without a letter
constexpr int VERSION_OPTION = 257;

// "+": the scan stops at the first word that is not an option (the
// command letter, then the archive), so no name is ever taken for one;
// ":": a missing value is told apart from an unknown option, and getopt
// writes no message of its own.
constexpr const char* SHORT_OPTIONS = "+:C:fkqh";
constexpr option LONG_OPTIONS[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"force", no_argument, nullptr, 'f'},
    {"keep", no_argument, nullptr, 'k'},
    {"quiet", no_argument, nullptr, 'q'},
    {"json", no_argument, nullptr, JSON_OPTION},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

// Reads the options of args (args[0] stands for the program) into line;
// returns the index of the first word that is not an option, or -1 when
// the options are bad. "--" is passed over and ends the options, and *ended
// is then set.
int read_options(std::vector<char*>& args, CommandLine& line, bool& ended) {
    opterr = 0;
    optind = 0;  // a fresh scan, also when an earlier run in this process left getopt midway
    const int count = static_cast<int>(args.size()) - 1;
    const char* value = nullptr;  // the last option's value, which may be "--" itself
    for (int c; (c = getopt_long(count, args.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case 'C':
                line.options.directory = value = optarg;
                break;
            case 'f':
            case 'k': {
                const Overwrite chosen = c == 'f' ? Overwrite::force : Overwrite::keep;
                if (line.options.overwrite != Overwrite::ask && line.options.overwrite != chosen) return -1;
                line.options.overwrite = chosen;
                break;
            }
            case 'q':
                line.options.quiet = true;
                break;
            case JSON_OPTION:
                line.options.json = true;
                break;
            case 'h':
                line.action = CommandLine::Action::help;
                break;
            case VERSION_OPTION:
                if (line.action != CommandLine::Action::help) line.action = CommandLine::Action::version;
                break;
            default:
                return -1;  // '?' (unknown) or ':' (a value missing)
        }
    }
    const char* last = optind > 1 ? args[static_cast<std::size_t>(optind) - 1] : nullptr;
    ended = last != nullptr && last != value && std::string_view(last) == "--";
    return optind;
}

}  // namespace

WorkingDirectory::~WorkingDirectory() {
    if (fd_ >= 0) close(fd_);
}

void WorkingDirectory::open(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const std::string reason = std::string(": ") + std::strerror(errno);
        fatal_error(("Can't open directory " + shown_name(name) + reason).c_str(), nullptr);
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    line.action = CommandLine::Action::run;
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    bool ended = false;
    // Options, then the command letter.
    int next = read_options(args, line, ended);
    if (next < 0) {
        line.action = CommandLine::Action::usage;
        return line;
    }
    line.words = {argv[0]};
    if (next < argc) {
        line.words.push_back(argv[next]);
        ++next;
        if (!ended) {
            // Options again, between the command letter and the archive: a
            // scan of the words after the letter, as if they came first.
            std::vector<char*> rest{argv[0]};
            rest.insert(rest.end(), argv + next, argv + argc);
            rest.push_back(nullptr);
            const int first = read_options(rest, line, ended);
            if (first < 0) {
                line.action = CommandLine::Action::usage;
                return line;
            }
            next += first - 1;
        }
    }
    line.words.insert(line.words.end(), argv + next, argv + argc);
    line.words.push_back(nullptr);
    return line;
}

}  // namespace jov
