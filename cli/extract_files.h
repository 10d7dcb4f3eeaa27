// x, p and t: members extracted into files made safely below the current
// directory, printed, or tested, with x's prompts; and the walk of a
// member's name that x and r share.
#pragma once

#include <cstdio>
#include <fcntl.h>

#include "archive_run.h"
#include "options.h"

namespace jov {

// How x, p and t treat each member.
struct Extraction {
    // Where x's prompts read their answers; null when nobody can be asked,
    // which declines every prompt and counts the member as not done.
    std::FILE* answers = nullptr;
    int directory = AT_FDCWD;              // x's files are made below this directory
    Overwrite overwrite = Overwrite::ask;  // what x does with a file that exists
    // No member lines and no marks: a member's line is begun only when
    // something is to be said about it (a CRC error, an unknown method).
    bool quiet = false;
};

// Extracts the member whose header run.header holds to destination, with
// its line on the error stream. The member's data is decoded from run.in,
// or, when decoded is given (a stored or packed member), taken from there:
// run.in is then left alone. Returns false when the data was passed over,
// not decoded (the member was declined or kept, or its method is unknown).
bool extract_member(Run& run, Destination destination, const Extraction& how, const DecodedData* decoded = nullptr);
// One line of answers into buffer (limit + 1 bytes): returns the number of
// characters stored, or -1 when the input ended before the line had any
// character at all (or there are no answers).
int read_answer_line(char* buffer, int limit, std::FILE* answers);

// True when a name taken from an archive, used as it stands, stays below
// the directory it is taken in: it is not absolute and has no ".."
// component.
bool name_stays_inside(const char* name);

// Opens the directory that holds the file of a member's name, as x makes
// files and r reads them: from the directory open as base (or AT_FDCWD),
// one component at a time, never through a symbolic link or anything else
// that is not a real directory, and only for a name that stays inside.
// last is set to the name's final component, to be opened relative to the
// descriptor returned (base itself for a name without a directory, which
// close_member_directory leaves open). -1 when the name cannot be reached
// so, or its final component cannot name a file. With make, missing
// directories are made.
int open_member_directory(int base, const char* name, bool make, const char*& last);
void close_member_directory(int base, int dir_fd);

}  // namespace jov
