// Decoding a member's data: its method, its extended headers, and its
// chunks, stored or packed, with the CRC-16 checked.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "archive/archive.h"
#include "lz/lz.h"
#include "stream/stream.h"
#include "text/text_stream.h"

namespace jov {

MemberDecoder::MemberDecoder() = default;
MemberDecoder::~MemberDecoder() = default;

Decompressor& MemberDecoder::decompressor() {
    if (!decompressor_) decompressor_ = std::make_unique<Decompressor>();
    return *decompressor_;
}

MemberMethod member_method(const MemberHeader& header) {
    const std::string_view method = header.method();
    const bool known = method.starts_with("-lh") && method.back() == '-';
    if (!known) return MemberMethod::unknown;
    const std::uint8_t letter = header.method_letter();
    if (letter == header_layout::STORED_LETTER) return MemberMethod::stored;
    return letter == '4' || letter == '5' ? MemberMethod::packed : MemberMethod::unknown;
}

namespace {
// The text ended inside an extended header, or could not be read.
[[noreturn]] void refuse_extended_header(const TextStream& in) {
    if (in.file != nullptr && std::ferror(in.file)) fatal_system_error("Can't read", "", errno);
    fatal_error("Can't read", nullptr);
}

// Passes over the member's extended headers, deducting them from
// packed_size; notice is told the size of each. They are decoded, not
// skipped by count: their bytes are written with ordinary shifts, which
// must take effect.
void pass_extended_headers(TextStream& in, MemberCounts& counts, std::uint16_t size,
                           const std::function<void(std::uint16_t)>& notice) {
    while (size != 0) {
        notice(size);
        counts.packed_size -= size;
        // The header's body is size - 2 bytes, counted in 16 bits: a size
        // below 2 wraps to a body of 65534 or 65535 bytes.
        for (auto left = static_cast<std::uint16_t>(size - 2); left != 0; --left) {
            if (text_get_byte(in) < 0) refuse_extended_header(in);
        }
        const int low = text_get_byte(in);
        const int high = text_get_byte(in);
        if (low < 0 || high < 0) refuse_extended_header(in);
        size = static_cast<std::uint16_t>(low | (high << 8));
    }
}

}  // namespace

bool decode_member_data(TextStream& in, const MemberHeader& header, MemberCounts& counts, MemberDecoder& decoder,
                        MemberMethod method, std::uint16_t extended_size,
                        const std::function<void(std::uint16_t)>& notice, const ChunkTaker& take) {
    pass_extended_headers(in, counts, extended_size, notice);
    counts.data_crc = 0;
    if (method == MemberMethod::packed) decoder.decompressor().start(in, counts);
    std::uint8_t* const chunk = decoder.window.data();
    while (counts.original_size != 0) {
        auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(counts.original_size, COPY_CHUNK));
        bool text_ended = false;
        if (method == MemberMethod::stored) {
            // Stored data cut short by the end of the text is handed on only
            // as far as the text holds it.
            const std::uint16_t got = text_read_available(chunk, n, in);
            text_ended = got < n;
            n = got;
        } else {
            decoder.decompressor().bytes(n, chunk);
        }
        fold_plain_tracked(chunk, n, counts);
        take(chunk, n);
        if (text_ended) break;
        counts.original_size -= n;
    }
    return counts.data_crc == header.crc;
}

}  // namespace jov
