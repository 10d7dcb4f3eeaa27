// Writing a member into an archive's text.
//
// A provisional header goes out first; the file is packed behind it, or,
// when packing would not make it smaller, stored over the abandoned packed
// text. The final header is then written over the provisional one: header
// bytes are always written with forced shifts, so a header of the same size
// started at the same column takes exactly the same characters and line
// ends, and the data behind it stays untouched.
#include <array>
#include <cstdio>

#include "archive/archive.h"
#include "lz/lz.h"
#include "stream/stream.h"
#include "text/text_stream.h"

namespace jov {

void store_member(TextStream& out, std::FILE* source, MemberCounts& counts) {
    counts.original_size = 0;
    counts.data_crc = 0;
    std::array<std::uint8_t, COPY_CHUNK> chunk;
    for (;;) {
        const auto n = static_cast<std::uint16_t>(std::fread(chunk.data(), 1, COPY_CHUNK, source));
        if (n == 0) break;
        write_archive_tracked(chunk.data(), n, out, counts);
        counts.original_size += n;
    }
    counts.packed_size = counts.original_size;
}

TextPlace save_place(const TextStream& out) { return {ftello(out.file), out.column}; }

void restore_place(TextStream& out, const TextPlace& place) {
    fseeko(out.file, place.position, SEEK_SET);
    out.column = place.column;
}

TextPlace begin_member(TextStream& out, MemberHeader& header) {
    const TextPlace header_place = save_place(out);
    header.begin_provisional();
    // Only header.size matters here: the provisional header's text length
    // depends on nothing else. Its other bytes are left from the last header.
    write_member_header(out, header);
    return header_place;
}

void begin_stored_data(TextStream& out, MemberHeader& header, const TextPlace& data_place) {
    header.set_stored();
    restore_place(out, data_place);
    out.shift = SHIFT_NONE;  // the first stored byte announces its shift
}

std::uint32_t end_member(TextStream& out, MemberHeader& header, const MemberCounts& counts,
                         const TextPlace& header_place) {
    header.finish(counts.packed_size, counts.original_size, counts.data_crc);
    const off_t end_position = ftello(out.file);
    restore_place(out, header_place);
    write_member_header(out, header);  // the shift is left as the provisional header left it
    fseeko(out.file, end_position, SEEK_SET);
    std::putc('\n', out.file);
    out.column = 0;
    return static_cast<std::uint32_t>(ftello(out.file) - header_place.position);
}

WrittenMember write_member(TextStream& out, MemberHeader& header, MemberCounts& counts, Compressor& compressor,
                           std::FILE* source, MemberEvents& events) {
    const TextPlace header_place = begin_member(out, header);
    const TextPlace data_place = save_place(out);
    counts = MemberCounts{};
    TextPackedOutput packed(out);
    compressor.compress(
        source, counts, packed, [&events] { events.mark(); }, [&events] { events.repaired(); });
    const bool stored = counts.incompressible;
    if (stored) {
        begin_stored_data(out, header, data_place);
        std::rewind(source);
        store_member(out, source, counts);
    }
    const std::uint32_t text_length = end_member(out, header, counts, header_place);
    events.member_ended(text_length, counts.original_size);
    return {text_length, stored};
}

std::uint32_t compression_ratio(std::uint32_t text_length, std::uint32_t plain_size) {
    std::uint32_t t = text_length;
    std::uint32_t p = plain_size;
    for (int i = 0; i < 3; ++i) {
        if (t > 0x19999999u) {
            p /= 10;
        } else {
            t *= 10;
        }
    }
    if (t > 0xFFFFFFFFu - p / 2) {
        t /= 2;
        p /= 2;
    }
    return p == 0 ? 0 : (t + p / 2) / p;
}

}  // namespace jov
