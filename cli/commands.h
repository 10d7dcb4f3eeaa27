// The commands of the program, as a table that run_command dispatches
// through, and what one command's run holds from its start to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "archive/archive.h"
#include "archive_open.h"
#include "listing.h"
#include "options.h"
#include "output_staging.h"
#include "run.h"
#include "selection.h"
#include "text/text_stream.h"
#include "update.h"

namespace jov {

struct CommandRun;

struct Command {
    char letter;               // as the command line gives it, in upper case
    bool changes_archive;      // writes a new archive in the old one's place
    bool needs_names;          // does nothing without names: refused without them
    bool may_be_stream;        // "-" may name the archive (read, or written on standard output)
    bool names_members;        // the names select members; a's name files, and may hold no pattern
    bool may_use_threads;      // its members may be worked on several threads
    void (*run)(CommandRun&);  // the members' work, once the archive is open
};

// The archive streams of a command run, closed when the run ends, however
// it ends.
struct RunStreams {
    TextStream in{nullptr, 0, 0};
    TextStream out{nullptr, 0, 0};

    RunStreams() = default;
    RunStreams(const RunStreams&) = delete;
    RunStreams& operator=(const RunStreams&) = delete;
    ~RunStreams();
};

// One command on one archive. The members go in reverse order: the
// streams are closed before the update removes an unfinished temporary
// archive or lets go of its lock.
struct CommandRun {
    // line outlives the run: the selection reads its words.
    CommandRun(const Command& command, CommandLine& line, const ProgramStart& start);
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    const Command& command;
    const ProgramStart start;
    const Options options;
    // -C: the directory x writes below and a and r read from, opened once;
    // the current directory without it. The archive's name is never
    // taken relative to it.
    WorkingDirectory directory;
    const char* archive_name;
    bool archive_is_stream;
    // The threads the members are worked on: more than 1 takes the
    // threaded path (the packer for a and r, the reader for x, p and t),
    // 1 the member loop on the run's thread alone. Chosen once, here.
    unsigned threads;
    std::optional<UpdateTransaction> update;  // a, r and d on a file
    // Outlives the streams: a new archive's stream for standard output
    // writes into it.
    OutputStaging staging;
    std::unique_ptr<RunStreams> streams;
    Run run;
    OldArchive old;
    Selection selection;
    std::int32_t processed = 0;                // members added, deleted, replaced, extracted or listed
    ListingForm listing = ListingForm::table;  // l's form
};

// The members' work of each command (update_commands.cpp,
// read_commands.cpp).
void add_command(CommandRun& c);
void delete_command(CommandRun& c);
void replace_command(CommandRun& c);
void extract_command(CommandRun& c);
void print_command(CommandRun& c);
void test_command(CommandRun& c);
void list_command(CommandRun& c);

}  // namespace jov
