// The add phase of a, and the files that a and r add: named files and
// directory trees turned into members.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "archive_run.h"

namespace jov {

class MemberPacker;

// One run of the a command: every name it has reached so far, so that a
// file or directory reached twice (named twice, or named and also found in
// a named directory) is handled once; the names of the members it added,
// which are the old members that the run drops; the old and the new
// archive as device and inode, which are never added to themselves; the
// update's lock file, which a walk of its directory meets; and the
// directory that the typed names are taken in.
struct AddRun {
    std::set<std::string> reached;
    std::set<std::string> added;
    std::vector<std::pair<dev_t, ino_t>> archives;
    std::optional<std::pair<dev_t, ino_t>> lock_file;
    std::int32_t files_met = 0;      // regular files met, counting a name met again
    MemberPacker* packer = nullptr;  // packs the members on several threads, or none
    int directory = AT_FDCWD;        // -C's, or the current one; member names stay as typed
};

// Adds what a name typed for the a command reaches: a regular file, or
// every regular file below a directory, walked in byte order of the names
// of its entries. Member names are the path from the typed name, with one
// '/' between components. Returns the number of members added.
std::int32_t add_named_path(Run& run, const char* typed, AddRun& add);

// Why a file to add could not be taken: the message (its %s the member
// name) and the error number of the system call that refused the file, 0
// when none did (a file that is not a regular one, or too large).
struct SourceFailure {
    const char* message = nullptr;
    int error = 0;
};
// Writes the failure's line for the file of member name: the message, and
// after ": " the system's text for the error, when there is one.
void report_source_failure(const SourceFailure& failure, const char* name);

// Opens fd, open for reading, as a stream when it is a regular file that
// the header's 32-bit sizes can describe, and sets size to the file's;
// otherwise closes fd and returns null, with failure set. A fd of -1 is an
// open that failed, with errno telling why.
std::FILE* take_source_file(int fd, std::uint32_t& size, SourceFailure& failure);

// Writes the member that run.header names from source on the run's own
// thread, with its line: "Adding NAME ", or, passing over the old member's
// data, "Replacing NAME ", the marks as they come, and the ratio.
void write_member_here(Run& run, std::FILE* source, bool replacing);

}  // namespace jov
