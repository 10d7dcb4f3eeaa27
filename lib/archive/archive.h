// The archive layer: member headers, the member steps that read, copy,
// write and decode members, and the names and files they work with.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "archive/member_header.h"
#include "format/format.h"
#include "text/text_stream.h"

namespace jov {

// The title line of a new archive: ',', this, then title_name of its name.
inline constexpr const char* ARCHIVE_TITLE = "JOV e-mailable archive: ";

class Compressor;
class Decompressor;

// A stdio stream that closes when it goes.
using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// What decoding carries from one member to the next: the decompressor,
// made when first needed, and the buffer that each chunk is decoded into,
// which is also the decoding window: a match of a member can reach back
// into what the members decoded before it left there. It is not copied
// (it owns its decompressor).
class MemberDecoder {
public:
    MemberDecoder();
    ~MemberDecoder();

    Decompressor& decompressor();
    std::array<std::uint8_t, COPY_CHUNK> window{};

private:
    std::unique_ptr<Decompressor> decompressor_;
};

// What writing a member tells as it goes, for a caller that shows it or
// counts it; the steps themselves show nothing. Each is called on the
// thread that writes the archive, in the order of the member's text.
class MemberEvents {
public:
    virtual ~MemberEvents() = default;
    // A member's writing begins: added, or put in the place of the old
    // member of its name (whose data is passed over right after this).
    virtual void member_begun(const char* /*name*/, bool /*replacing*/) {}
    // One progress mark: after the first fill of the window, and for every
    // move of it.
    virtual void mark() {}
    // One step of a code's length-limit repair, in order with the marks.
    virtual void repaired() {}
    // The member's text is complete and final: text_length characters
    // (header, data and line end) for original_size plain bytes.
    virtual void member_ended(std::uint32_t /*text_length*/, std::uint32_t /*original_size*/) {}
};

// Reads the next header from in: 1, or 0 at the end of the member list.
// Sets the packed and original size of counts from it.
int read_member_header(TextStream& in, MemberHeader& header, MemberCounts& counts);
void write_member_header(TextStream& out, MemberHeader& header);
// Passes over the packed_size bytes of the member's data.
void skip_member(TextStream& in, std::uint32_t packed_size);
// Copies the member whose header was read last from in to out, as it was
// read; counts.packed_size counts down to 0.
void copy_member(TextStream& in, TextStream& out, MemberHeader& header, MemberCounts& counts);

// ---- Writing a member's text, step by step ----

// Where a member's text begins in the archive being written.
struct TextPlace {
    off_t position;
    std::int8_t column;
};
TextPlace save_place(const TextStream& out);
void restore_place(TextStream& out, const TextPlace& place);

// Writes the provisional header of the member that header's name field
// names; returns where it begins. The data follows it.
TextPlace begin_member(TextStream& out, MemberHeader& header);
// Makes the member a stored one whose data begins at data_place, over any
// packed text written from there.
void begin_stored_data(TextStream& out, MemberHeader& header, const TextPlace& data_place);
// Copies source to the archive as stored data, counting it in counts.
void store_member(TextStream& out, std::FILE* source, MemberCounts& counts);
// Writes the final header over the provisional one at header_place, with
// the sizes and CRC of counts, and the member's line end; returns the
// length of the member's text.
std::uint32_t end_member(TextStream& out, MemberHeader& header, const MemberCounts& counts,
                         const TextPlace& header_place);

// What writing a member came to: the length of its text (header, data and
// line end), and whether it was stored because packing did not pay.
struct WrittenMember {
    std::uint32_t text_length;
    bool stored;
};

// Writes a member named as header's name field names, with the data of
// source (open at its start), to out: a provisional header, the data packed
// by compressor, or stored when packing would not make it smaller, and the
// final header over the provisional one. counts end as the member's. events
// hear of the marks and repairs as they come, and of the member's end; the
// member's beginning is the caller's to tell.
WrittenMember write_member(TextStream& out, MemberHeader& header, MemberCounts& counts, Compressor& compressor,
                           std::FILE* source, MemberEvents& events);

// The archive's name as the title line carries it.
std::string title_name(const char* archive_name);

// Writes the end marker (a NUL code) and its line end.
void write_end_marker(TextStream& out);
// Writes the end marker and its line end and cuts the file there: a member
// that fell back to storing can leave abandoned text behind the end. True
// when everything so far reached the file.
bool end_archive_text(TextStream& out);

// The packed text's length in tenths of a percent of the plain size.
std::uint32_t compression_ratio(std::uint32_t text_length, std::uint32_t plain_size);

// ---- Reading a member's data ----

// Where a member's data goes as x, p and t take it: into a file of its
// name (x), onto standard output (p), or nowhere, checking its CRC only (t).
enum class Destination { file, standard_output, none };

// How a member's data is held: stored as it is, packed ("-lh4-" and
// "-lh5-" decode alike), or by a method this program does not know.
enum class MemberMethod { stored, packed, unknown };
MemberMethod member_method(const MemberHeader& header);

// Receives a member's data chunk by chunk, each of up to COPY_CHUNK bytes.
using ChunkTaker = std::function<void(const std::uint8_t* bytes, std::uint16_t n)>;

// Decodes from in the data of the member whose header is header and whose
// sizes are in counts, handing each chunk to take; true when its CRC-16 is
// the recorded one. The extended headers in front of the data (the first
// of extended_size bytes, taken from the header before anything could
// change its image) are passed over first, notice told the size of each.
// Stored data that the end of the text cuts short is handed on as far as
// it goes. The method must be known.
bool decode_member_data(TextStream& in, const MemberHeader& header, MemberCounts& counts, MemberDecoder& decoder,
                        MemberMethod method, std::uint16_t extended_size,
                        const std::function<void(std::uint16_t)>& notice, const ChunkTaker& take);

// A member's data decoded ahead of its turn, in memory: what
// decode_member_data handed on and noticed, to be handed on in its turn.
struct DecodedData {
    std::vector<std::uint16_t> extended_headers;  // the size of each, in order
    std::vector<std::uint8_t> bytes;              // empty when only the CRC is checked
    std::vector<std::uint16_t> chunks;            // the size of each chunk, in order
    bool intact = false;                          // the CRC-16 was the recorded one
    std::exception_ptr error;                     // what ended the decoding early
};

// Extracts the member in hand, in its turn: from decoded when it was
// decoded ahead, else (null) from the archive's text, which stands at its
// data. False when its data was passed over, not decoded.
using MemberExtraction = std::function<bool(const DecodedData* decoded)>;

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
