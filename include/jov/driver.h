// The archive driver: command line, member headers and member transfer,
// adding, extracting.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "jov/common.h"

namespace jov {

inline constexpr int HEADER_IMAGE_SIZE = 256;
inline constexpr int NEW_NAME_LIMIT = 230;
inline constexpr int NAME_OFFSET = 20;  // image offset of the name field
inline constexpr int MAX_NAME_LENGTH = 229;

// Driver header state. header_image holds the header bytes after the size
// and checksum bytes; header_size of them are meaningful (name length + 25).
extern std::array<std::uint8_t, HEADER_IMAGE_SIZE> header_image;
extern std::uint8_t header_size;
extern std::uint16_t header_crc;
extern std::array<std::uint8_t, COPY_CHUNK> copy_buffer;
// The counts of the member being read or written: sizes from its header,
// or counted while it is packed, and its running CRC.
extern MemberCounts member_counts;
// The plain file being added; opened and closed by the adding step.
extern std::FILE* source_file;

class Compressor;
class Decompressor;

// The member name: the NUL-terminated name field inside header_image.
inline char* member_name() { return reinterpret_cast<char*>(header_image.data() + NAME_OFFSET); }

void header_put_field(int offset, int count, std::uint32_t value);
std::uint32_t header_get_field(int offset, int count);
std::uint8_t header_checksum();
int read_member_header();
void write_member_header();
void skip_member();
void copy_member();

// Adds the file named by member_name. In replacing mode (r) the name comes
// from the archive: one that is absolute or has a ".." component is not
// opened, and reported as a file that cannot be opened.
int add_member(bool replacing, Compressor& compressor);
void store_member();
std::uint32_t compression_ratio(std::uint32_t text_length, std::uint32_t plain_size);

// One run of the a command: every name it has reached so far, so that a
// file or directory reached twice (named twice, or named and also found in
// a named directory) is handled once; the names of the members it added,
// which are the old members that the run drops; and the old and the new
// archive as device and inode, which are never added to themselves.
struct AddRun {
    std::set<std::string> reached;
    std::set<std::string> added;
    std::vector<std::pair<dev_t, ino_t>> archives;
    std::int32_t files_met = 0;  // regular files met, counting a name met again
    Compressor* compressor = nullptr;  // packs the run's members
};

// Adds what a name typed for the a command reaches: a regular file, or
// every regular file below a directory, walked in byte order of the names
// of its entries. Member names are the path from the typed name, with one
// '/' between components. Returns the number of members added.
std::int32_t add_named_path(const char* typed, AddRun& run);

// Where extract_member sends a member's data: into a file of its name (x),
// onto standard output (p), or nowhere, checking its CRC only (t).
enum class Destination { file, standard_output, none };

// Prompts of x read their answers from answers; null when nobody can be
// asked, which declines every prompt and counts the member as not done.
void extract_member(Destination destination, std::FILE* answers, Decompressor& decompressor);
// One line of answers into buffer (limit + 1 bytes): returns the number of
// characters stored, or -1 when the input ended before the line had any
// character at all (or there are no answers).
int read_answer_line(char* buffer, int limit, std::FILE* answers);

// True when a name taken from an archive, used as it stands, stays below
// the current directory: it is not absolute and has no ".." component.
bool name_stays_inside(const char* name);

int name_matches(const char* name, const char* pattern);
int member_selected(int argc, char** argv);
void remove_temp_archive();

// Set by the per-member steps when something asked for was not done (a CRC
// error, an unknown method, a named file that could not be added); the run
// then ends with status 2.
extern bool member_failed;

// A name taken from an archive as it may be shown on a terminal: every
// control byte (below 32, and 127) becomes '?', and so does each two-byte
// UTF-8 form of a C1 control (0xC2 followed by 0x80..0x9F). Other bytes
// above 127 stay: they belong to names in UTF-8 or in legacy encodings.
std::string shown_name(const char* name);

// The file being extracted to while extract_member runs (stdout for p).
extern std::FILE* extract_destination;

// Closes whatever a run left open: the archives, the file being added and
// the file being extracted to, removing an unfinished temporary archive.
// Harnesses that run several commands in one process call it after each.
void close_run_files();

// open(2) of name with the given flags that never waits on a FIFO: opened
// for reading it needs no writer, and opened for writing without a reader it
// fails. The descriptor it returns blocks as usual; -1 when the open fails.
int open_without_waiting(const char* name, int flags);
// The same for a name relative to the directory open as dir_fd (openat).
int open_without_waiting(int dir_fd, const char* name, int flags);

// A stdio stream over fd, which it then owns; null when fd is -1 or the
// stream cannot be made, and fd is closed then.
std::FILE* stream_of(int fd, const char* mode);

// Runs one command; returns the exit status (0, or 2 when a member failed).
// Fatal conditions leave through fatal_error.
int run_archiver(int argc, char** argv);

}  // namespace jov
