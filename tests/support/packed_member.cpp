/*
 * Runs the compressor on an open file with a memory sink as its output, and gathers bytes, counts
 * and progress text in one PackedMember. The string form only prepares a temporary file and then
 * takes the same path.
 */
#include "packed_member.h"

#include <functional>

#include "stream/stream.h"

namespace jov_test {

PackedMember pack_member(jov::Compressor& compressor, std::FILE* source, const std::function<void()>& after_mark) {
    PackedMember m;
    jov::MemoryPackedOutput out;
    const std::function<void()> mark = [&m, &after_mark] {
        m.dots += '.';
        if (after_mark) after_mark();
    };
    const std::function<void()> repaired = [&m] { m.dots += "17"; };
    compressor.compress(source, m.counts, out, mark, repaired);
    m.packed.assign(out.bytes.begin(), out.bytes.end());
    m.source_position = std::ftell(source);
    return m;
}

PackedMember pack_member(jov::Compressor& compressor, const std::string& input) {
    std::FILE* source = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), source);
    // Puts the position back at the start for the compressor and makes the bytes just written
    // readable.
    std::rewind(source);
    PackedMember m = pack_member(compressor, source);
    std::fclose(source);
    return m;
}

}  // namespace jov_test
