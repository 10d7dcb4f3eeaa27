// The archive driver: command line, member headers and member transfer,
// adding, extracting.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "format/format.h"
#include "text/text_stream.h"

namespace jov {

inline constexpr int HEADER_IMAGE_SIZE = 256;
inline constexpr int NEW_NAME_LIMIT = 230;
inline constexpr int NAME_OFFSET = 20;  // image offset of the name field
inline constexpr int MAX_NAME_LENGTH = 229;
// The title line of a new archive: ',', this, then title_name of its name.
inline constexpr const char* ARCHIVE_TITLE = "JOV e-mailable archive: ";

// A member header as the driver reads and writes it. image holds the header
// bytes after the size and checksum bytes; size of them are meaningful
// (name length + 25). The image is kept from one member to the next: a new
// member's provisional header goes out over what the last one left.
struct MemberHeader {
    std::array<std::uint8_t, HEADER_IMAGE_SIZE> image{};
    std::uint8_t size = 0;
    std::uint16_t crc = 0;
    // The image byte that the name's terminator replaced, and where: in a
    // header whose name fills the space before the data CRC it is the CRC's
    // first byte, which writing the header restores anyway; with a shorter
    // name length it is a byte of the header that only copying puts back.
    int terminator_offset = NAME_OFFSET;
    std::uint8_t terminator_byte = 0;

    // The member name: the NUL-terminated name field inside the image.
    char* name() { return reinterpret_cast<char*>(image.data() + NAME_OFFSET); }
    const char* name() const { return reinterpret_cast<const char*>(image.data() + NAME_OFFSET); }

    void put_field(int offset, int count, std::uint32_t value);
    std::uint32_t get_field(int offset, int count) const;
    std::uint8_t checksum() const;
};

// The state of one command on one archive: the archive read and the one
// written, the current member's header, and what the per-member steps
// report to the end of the run.
class Compressor;
class Decompressor;
class MemberPacker;

// A stdio stream that closes when it goes.
using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

struct Run {
    Run(TextStream& archive_read, TextStream& archive_written);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The coders, made when first needed: a run that lists or copies needs
    // neither.
    Compressor& compressor();
    Decompressor& decompressor();

    TextStream& in;
    TextStream& out;
    MemberHeader header;
    // The current member's sizes (from its header, or counted while it is
    // packed) and its running CRC-16.
    MemberCounts counts;
    std::array<std::uint8_t, COPY_CHUNK> copy_buffer{};
    // Set by the per-member steps when something asked for was not done (a
    // CRC error, an unknown method, a named file that could not be added);
    // the run then ends with status 2.
    bool member_failed = false;
    // Called once a member's text in out is complete (end_member), or
    // empty: the text up to there is then final.
    std::function<void()> member_ended;

private:
    std::unique_ptr<Compressor> compressor_;
    std::unique_ptr<Decompressor> decompressor_;
};

// Reads the next header from in: 1, or 0 at the end of the member list.
// Sets the packed and original size of counts from it.
int read_member_header(TextStream& in, MemberHeader& header, MemberCounts& counts);
void write_member_header(TextStream& out, MemberHeader& header);
// Passes over the packed_size bytes of the member's data.
void skip_member(TextStream& in, std::uint32_t packed_size);
void copy_member(Run& run);

// What writing a member came to: the length of its text (header, data and
// line end), and whether it was stored because packing did not pay.
struct WrittenMember {
    std::uint32_t text_length;
    bool stored;
};

// Writes a member named as run.header names it, with the data of source
// (open at its start), to run.out: a provisional header, the data packed, or
// stored when packing would not make it smaller, and the final header over
// the provisional one. mark is called once for each progress mark, and
// repaired is called for each step of a code's length-limit repair (none:
// "17" on the error stream).
WrittenMember write_member(Run& run, std::FILE* source, const std::function<void()>& mark,
                           const std::function<void()>& repaired);

// The archive's name as the title line carries it.
std::string title_name(const char* archive_name);

// Writes the end marker (a NUL code) and its line end.
void write_end_marker(TextStream& out);
// Writes the end marker and its line end and cuts the file there: a member
// that fell back to storing can leave abandoned text behind the end. True
// when everything so far reached the file.
bool end_archive_text(TextStream& out);

// Adds the file named by the header's name in replacing mode (r): the name
// comes from the archive, so it is opened as open_member_directory reaches
// it, the file itself without following a link; one that cannot be reached
// so (absolute, with a ".." component, through a link) is not opened, and
// reported as a file that cannot be opened.
int replace_member(Run& run);
std::uint32_t compression_ratio(std::uint32_t text_length, std::uint32_t plain_size);

// One run of the a command: every name it has reached so far, so that a
// file or directory reached twice (named twice, or named and also found in
// a named directory) is handled once; the names of the members it added,
// which are the old members that the run drops; the old and the new
// archive as device and inode, which are never added to themselves; and
// the update's lock file, which a walk of its directory meets.
struct AddRun {
    std::set<std::string> reached;
    std::set<std::string> added;
    std::vector<std::pair<dev_t, ino_t>> archives;
    std::optional<std::pair<dev_t, ino_t>> lock_file;
    std::int32_t files_met = 0;  // regular files met, counting a name met again
    MemberPacker* packer = nullptr;  // packs the members on several threads, or none
};

// Adds what a name typed for the a command reaches: a regular file, or
// every regular file below a directory, walked in byte order of the names
// of its entries. Member names are the path from the typed name, with one
// '/' between components. Returns the number of members added.
std::int32_t add_named_path(Run& run, const char* typed, AddRun& add);

// Where extract_member sends a member's data: into a file of its name (x),
// onto standard output (p), or nowhere, checking its CRC only (t).
enum class Destination { file, standard_output, none };

// How a member's data is held: stored as it is, packed ("-lh4-" and
// "-lh5-" decode alike), or by a method this program does not know.
enum class MemberMethod { stored, packed, unknown };
MemberMethod member_method(const MemberHeader& header);

// Receives a member's data chunk by chunk, each of up to COPY_CHUNK bytes.
using ChunkTaker = std::function<void(const std::uint8_t* bytes, std::uint16_t n)>;

// Decodes the data of the member whose header run.header holds, handing
// each chunk to take; true when its CRC-16 is the recorded one. The
// extended headers in front of the data (the first of extended_size bytes,
// taken from the header before anything could change its image) are passed
// over first, notice told the size of each. Stored data that the end of the
// text cuts short is handed on as far as it goes. The method must be known.
bool decode_member_data(Run& run, MemberMethod method, std::uint16_t extended_size,
                        const std::function<void(std::uint16_t)>& notice, const ChunkTaker& take);

// A member's data decoded ahead of its turn, in memory: what
// decode_member_data handed on and noticed, to be handed on in its turn.
struct DecodedData {
    std::vector<std::uint16_t> extended_headers;  // the size of each, in order
    std::vector<std::uint8_t> bytes;    // empty when only the CRC is checked
    std::vector<std::uint16_t> chunks;  // the size of each chunk, in order
    bool intact = false;                // the CRC-16 was the recorded one
    std::exception_ptr error;           // what ended the decoding early
};

// Prompts of x read their answers from answers; null when nobody can be
// asked, which declines every prompt and counts the member as not done.
// The member's data is decoded from run.in, or, when decoded is given (a
// stored or packed member), taken from there: run.in is then left alone.
// Returns false when the data was passed over, not decoded (the member was
// declined, or its method is unknown).
bool extract_member(Run& run, Destination destination, std::FILE* answers, const DecodedData* decoded = nullptr);
// One line of answers into buffer (limit + 1 bytes): returns the number of
// characters stored, or -1 when the input ended before the line had any
// character at all (or there are no answers).
int read_answer_line(char* buffer, int limit, std::FILE* answers);

// True when a name taken from an archive, used as it stands, stays below
// the current directory: it is not absolute and has no ".." component.
bool name_stays_inside(const char* name);

// Opens the directory that holds the file of a member's name, as x makes
// files and r reads them: from the current directory, one component at a
// time, never through a symbolic link or anything else that is not a real
// directory, and only for a name that stays inside. last is set to the
// name's final component, to be opened relative to the descriptor returned
// (AT_FDCWD for a name without a directory, which close_member_directory
// leaves alone). -1 when the name cannot be reached so, or its final
// component cannot name a file. With make, missing directories are made.
int open_member_directory(const char* name, bool make, const char*& last);
void close_member_directory(int dir_fd);

int name_matches(const char* name, const char* pattern);
int member_selected(const char* name, int argc, char** argv);

// A name taken from an archive as it may be shown on a terminal: every
// control byte (below 32, and 127) becomes '?', and so does each two-byte
// UTF-8 form of a C1 control (0xC2 followed by 0x80..0x9F). Other bytes
// above 127 stay: they belong to names in UTF-8 or in legacy encodings.
std::string shown_name(const char* name);


// open(2) of name with the given flags that never waits on a FIFO: opened
// for reading it needs no writer, and opened for writing without a reader it
// fails. The descriptor it returns blocks as usual; -1 when the open fails.
int open_without_waiting(const char* name, int flags);
// The same for a name relative to the directory open as dir_fd (openat).
int open_without_waiting(int dir_fd, const char* name, int flags);

// A stdio stream over fd, which it then owns; null when fd is -1 or the
// stream cannot be made, and fd is closed then.
std::FILE* stream_of(int fd, const char* mode);


}  // namespace jov
