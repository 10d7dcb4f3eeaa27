// The command line: the table of commands, the checks of the arguments,
// and one command's run from the opening of its archive to its summary.
#include "commands.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "threads.h"

namespace jov {

namespace {

constexpr const char* USAGE_TEXT =
    "JOV file archiver         Version 1.00\n"
    "       (archives are emailable 7-bit ASCII)\n"
    "\n"
    "Usage: jov [options] command [options] archive [file ...]\n"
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
    "Options:\n"
    "   -C DIR, --directory=DIR  x: extract into DIR; a, r: read files in DIR\n"
    "   -f, --force              x: overwrite existing files without asking\n"
    "   -k, --keep               x: keep existing files, without asking\n"
    "   -q, --quiet              no progress marks and no line per member\n"
    "   --json                   l: one JSON object per member\n"
    "   -h, --help               print this text\n"
    "   --version                print the version\n"
    "   --                       end of the options\n"
    "\n";

// The build passes the project's version; the package carries the same.
constexpr const char* VERSION_TEXT = "jov " JOV_VERSION "\n";

//  letter  changes  needs   may be  names    may use
//          archive  names   stream  members  threads
// clang-format off
constexpr Command COMMANDS[] = {
    {'A', true,  true,  true,  false, true,  add_command},
    {'X', false, false, true,  true,  true,  extract_command},
    {'R', true,  false, false, true,  true,  replace_command},
    {'D', true,  true,  false, true,  false, delete_command},
    {'P', false, false, true,  true,  true,  print_command},
    {'L', false, false, true,  true,  false, list_command},
    {'T', false, false, true,  true,  true,  test_command},
};
// clang-format on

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

// Whether the options given go with the command: -C with the commands
// that write or read files by name, -f and -k with x, --json with l.
bool options_fit(const Command& command, const Options& options) {
    const char letter = command.letter;
    if (options.directory != nullptr && letter != 'A' && letter != 'R' && letter != 'X') return false;
    if (options.overwrite != Overwrite::ask && letter != 'X') return false;
    return !options.json || letter == 'L';
}

// The command that argv names, checked against its arguments and options;
// the usage text ends the run when there is none.
const Command& parse_command(int argc, char** argv, const Options& options) {
    const char letter = argc >= 3 && std::strlen(argv[1]) == 1
                            ? static_cast<char>(std::toupper(static_cast<unsigned char>(argv[1][0])))
                            : '\0';
    for (const Command& command : COMMANDS) {
        if (command.letter != letter || letter == '\0') continue;
        if (command.needs_names && argc == 3) break;
        if (!command.may_be_stream && is_stream_name(argv[2])) break;
        if (!options_fit(command, options)) break;
        return command;
    }
    fatal_error(USAGE_TEXT, nullptr);
}

// Where l writes its table with the title lines and the count: standard
// output, so that the listing pipes. In JSON form standard output carries
// the members' lines alone (each names its archive's title), and the title
// lines and the count stay on the error stream, as for every other command.
std::FILE* listing_stream(const CommandRun& c) {
    return c.command.letter == 'L' && c.listing == ListingForm::table ? stdout : stderr;
}

// Opens the archive read and the one written, as the command needs them.
void open_archives(CommandRun& c) {
    if (c.command.changes_archive && c.archive_is_stream) {
        // A reader that went away is a failed write, not the end of the process.
        std::signal(SIGPIPE, SIG_IGN);
        open_archive_for_output(c.run, c.staging);
    } else if (c.command.changes_archive) {
        c.old = open_archive_to_update(c.run, c.command.letter, c.archive_name, c.start.umask, c.update);
        c.update->open_temp_archive(c.run.out, c.archive_name);
    } else {
        c.old = open_archive_to_read(c.run, c.command.letter, c.archive_name, listing_stream(c));
    }
}

// The end of a run: what the text and the names came to, the new archive
// put in place, and the count of members processed.
int finish_command(CommandRun& c) {
    report_message_notes(c.run);
    if (c.command.names_members && c.old.has_title) c.selection.report_unmatched(c.run);
    if (c.command.changes_archive && c.processed > 0) {
        c.archive_is_stream ? finish_archive_on_output(c.run, c.staging) : c.update->finish(c.run, c.archive_name);
    }
    std::fprintf(listing_stream(c), "  %d file(s) processed.\n", c.processed);
    // The listing is the run's result: one that did not reach standard
    // output fails the run.
    if (c.command.letter == 'L' && std::fflush(stdout) != 0) {
        fatal_system_error("Can't write", "standard output", errno);
    }
    return c.run.member_failed ? 2 : 0;
}

// Writes text on standard output: the whole of --help and --version.
int print_text(const char* text) {
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_command(int argc, char** argv, const ProgramStart& start) {
    open_standard_descriptors();
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a failed write, not the end of the run
    CommandLine line = parse_command_line(argc, argv);
    if (line.action == CommandLine::Action::help) return print_text(USAGE_TEXT);
    if (line.action == CommandLine::Action::version) return print_text(VERSION_TEXT);
    if (line.action == CommandLine::Action::usage) fatal_error(USAGE_TEXT, nullptr);
    const Command& command = parse_command(line.word_count(), line.words.data(), line.options);
    const auto c = std::make_unique<CommandRun>(command, line, start);
    if (line.options.json) c->listing = ListingForm::json;
    if (!command.names_members && c->selection.has_patterns()) {
        fatal_error("Filenames may not contain '*' and '?'", nullptr);
    }
    // Before anything is created or locked: a directory that cannot be
    // opened ends the run with nothing done.
    if (line.options.directory != nullptr) c->directory.open(line.options.directory);
    try {
        open_archives(*c);
        command.run(*c);
        return finish_command(*c);
    } catch (const SystemError& error) {
        // The library reads the archive's text without knowing its name.
        if (!error.name().empty()) throw;
        throw SystemError(error.start(), archive_shown_name(c->archive_name), error.error());
    }
}

}  // namespace

RunStreams::~RunStreams() {
    for (TextStream* stream : {&in, &out}) {
        if (stream->file != nullptr) text_close(*stream);
    }
}

CommandRun::CommandRun(const Command& what, CommandLine& line, const ProgramStart& program_start)
    : command(what),
      start(program_start),
      options(line.options),
      archive_name(line.words[2]),
      archive_is_stream(is_stream_name(archive_name)),
      threads(what.may_use_threads ? program_threads() : 1),
      streams(std::make_unique<RunStreams>()),
      run(streams->in, streams->out),
      selection(line.word_count(), line.words.data()) {
    run.report.set_quiet(options.quiet);
}

ProgramStart read_program_start() {
    const mode_t mask = umask(0);
    umask(mask);
    return {mask};
}

int run_archiver(int argc, char** argv, const ProgramStart& start) {
    try {
        return run_command(argc, argv, start);
    } catch (const FatalError& error) {
        std::fprintf(stderr, "\n%s\n", error.what());
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace jov
