// The archive a command names, opened: x, p, l and t read it by name, or
// from standard input for "-"; a, r and d open it through their update
// transaction, which found and locked its place first.
#pragma once

#include <cstdio>
#include <string>

#include "archive/archive.h"
#include "update.h"

namespace jov {

// "-" as the archive name: the archive is read from standard input, or a
// new one is written to standard output. A file named "-" is "./-".
inline constexpr const char* STREAM_NAME = "-";
bool is_stream_name(const char* archive_name);
// The archive as messages name it: "standard input" for "-", the name
// otherwise, its control bytes shown as '?'.
std::string archive_shown_name(const char* archive_name);

// What opening the old archive found.
struct OldArchive {
    bool shares_standard_input = false;  // its text is what x's prompts would read
    bool has_title = true;               // a title line was found
    std::string title;                   // the title line as found, after its ','
};

// Opens the archive of x, p, l or t (command) into run.in and reads up to
// its title line, which is shown on title_echo.
OldArchive open_archive_to_read(Run& run, char command, const char* archive_name, std::FILE* title_echo = stderr);

// The old archive of a, r or d (command): a regular file, refused
// otherwise before anything is created or waited for; the update is then
// begun (update is emplaced: its place found, its lock taken) before the
// old archive is read into run.in. For a, a missing or empty file means a
// new archive.
OldArchive open_archive_to_update(Run& run, char command, const char* archive_name, mode_t umask,
                                  std::optional<UpdateTransaction>& update);

// Where x's prompts read their answers: standard input, unless the archive
// itself comes from there; then the terminal, or nobody (null) when there
// is none.
std::FILE* open_answers(const OldArchive& old);

// Reports what decoding a mail message met, each note failing the run.
void report_message_notes(Run& run);

}  // namespace jov
