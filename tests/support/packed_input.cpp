/*
 * Makes packed bit streams from chosen symbols and runs the decompressor on them. put_block turns
 * a list of literals and matches into one block: it works out or takes over three code tables,
 * writes them, and then writes the symbols with canonical codes. PackedInput stores the resulting
 * bytes as code text in a temporary file, from which decode_member unpacks them. expand_symbols
 * gives the expected plain bytes without any packing, for comparison.
 */
#include "packed_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "format/format.h"
#include "text/text_stream.h"

namespace jov_test {

namespace {

constexpr unsigned LITLEN_SYMBOLS = 510;
constexpr unsigned DIST_SYMBOLS = 14;
constexpr unsigned LENCODE_SYMBOLS = 19;

// The class of a distance value: its number of significant bits.
unsigned distance_class(unsigned d) {
    // 0 gives 0, 1 gives 1, 2 and 3 give 2, 4 to 7 give 3. Distances must stay below 8192, whose
    // class 14 would lie outside the 14 distance symbols.
    unsigned c = 0;
    while (d >> c) ++c;
    return c;
}

// A complete code of nearly equal lengths over the symbols marked used:
// with d of them and m = ceil(log2 d), the first 2^m - d take m - 1 bits and
// the others m. A single used symbol gets length 0 (a single-symbol code).
std::vector<std::uint8_t> balanced_lengths(const std::vector<bool>& used) {
    const auto d = static_cast<unsigned>(std::count(used.begin(), used.end(), true));
    std::vector<std::uint8_t> lengths(used.size(), 0);
    if (d < 2) return lengths;
    unsigned m = 0;
    while ((1u << m) < d) ++m;
    // Five used symbols give m = 3 and three shorter codes, so the lengths are 2, 2, 2, 3, 3,
    // which fill the code space exactly.
    unsigned shorter = (1u << m) - d;
    for (std::size_t s = 0; s < used.size(); ++s) {
        if (!used[s]) continue;
        lengths[s] = static_cast<std::uint8_t>(shorter != 0 ? m - 1 : m);
        if (shorter != 0) --shorter;
    }
    return lengths;
}

// When nothing is used, find returns the end and the remainder turns that into 0, the value sent
// for a block without matches.
std::size_t only_used(const std::vector<bool>& used) {
    return static_cast<std::size_t>(std::find(used.begin(), used.end(), true) - used.begin()) % used.size();
}

// Count field of a length table: the index of its last nonzero length + 1.
unsigned sent_count(const std::vector<std::uint8_t>& lengths) {
    // A result of 0 means that all lengths are zero; the callers take that as the sign of a
    // single-symbol code.
    unsigned n = 0;
    for (unsigned i = 0; i < lengths.size(); ++i) {
        if (lengths[i] != 0) n = i + 1;
    }
    return n;
}

void put_code(BitPacker& out, const std::vector<std::uint8_t>& lengths, const std::vector<std::uint16_t>& codes,
              unsigned symbol) {
    if (lengths.at(symbol) == 0) throw std::logic_error("symbol without a code");
    out.put(lengths[symbol], codes[symbol]);
}

// A length-code symbol with its extra field.
struct LencodeItem {
    unsigned symbol;
    int extra_bits;
    unsigned extra;
};

// The length-code symbols that send the first n literal/length lengths.
// Zero runs use symbol 2 (20..531 zeros), symbol 1 (3..18) and symbol 0
// (one), each only where allowed.
std::vector<LencodeItem> lencode_items(const std::vector<std::uint8_t>& litlen, unsigned n, const bool allowed[3]) {
    // A length is sent as itself plus 2, since 0 to 2 stand for zeros. With all three allowed, 25
    // zeros become symbol 2 with extra 5, and 19 become symbol 1 with extra 15 and one symbol 0.
    // allowed[0] is not consulted: if a given table lacks symbol 0 and one is needed, put_code
    // throws.
    std::vector<LencodeItem> items;
    for (unsigned i = 0; i < n;) {
        if (litlen[i] != 0) {
            items.push_back({litlen[i] + 2u, 0, 0});
            ++i;
            continue;
        }
        unsigned run = 0;
        while (i + run < n && litlen[i + run] == 0) ++run;
        if (run >= 20 && allowed[2]) {
            const unsigned take = std::min(run, 531u);
            items.push_back({2, 9, take - 20});
            i += take;
        } else if (run >= 3 && allowed[1]) {
            const unsigned take = std::min(run, 18u);
            items.push_back({1, 4, take - 3});
            i += take;
        } else {
            items.push_back({0, 0, 0});
            ++i;
        }
    }
    return items;
}

// A length table in the small-length coding, after its count field; with a
// skip position, the 2-bit field of zero lengths after the third length.
void put_small_lengths(BitPacker& out, const std::vector<std::uint8_t>& lengths, int count_bits, bool skip) {
    const unsigned n = sent_count(lengths);
    out.put(count_bits, n);
    for (unsigned i = 0; i < n;) {
        out.put_small_length(lengths[i++]);
        if (skip && i == 3) {
            // Zeros past n count as well, so i may step beyond n and end the loop. With exactly
            // three lengths the field is 3; with fewer it is not written.
            unsigned zeros = 0;
            while (zeros < 3 && (i + zeros >= n || lengths[i + zeros] == 0)) ++zeros;
            out.put(2, zeros);
            i += zeros;
        }
    }
}

}  // namespace

BitPacker& BitPacker::put(int width, std::uint32_t value) {
    // The highest bit goes first; a width of 0 adds nothing, which items without an extra field
    // rely on.
    for (int b = width - 1; b >= 0; --b) bits_.push_back(((value >> b) & 1) != 0);
    return *this;
}

BitPacker& BitPacker::put_small_length(unsigned length) {
    // 0 to 6 fit in three bits. From 7 on, length - 4 ones and a closing zero follow: 7 is 1110
    // and 8 is 11110, so 111 always announces a longer form.
    if (length < 7) return put(3, length);
    for (unsigned k = 0; k < length - 4; ++k) bits_.push_back(true);
    bits_.push_back(false);
    return *this;
}

std::vector<std::uint8_t> BitPacker::bytes() const {
    // Rounds up to whole bytes and leaves the spare low bits zero: the three bits 101 become 0xA0.
    std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i) {
        if (bits_[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80u >> (i % 8)));
    }
    return out;
}

PackedInput::PackedInput(const std::vector<std::uint8_t>& bytes)
    : PackedInput(bytes, static_cast<std::uint32_t>(bytes.size())) {}

// The budget becomes the packed size and need not match the number of bytes, so a test can
// announce more or less than the file holds.
PackedInput::PackedInput(const std::vector<std::uint8_t>& bytes, std::uint32_t budget) {
    std::FILE* const file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    jov::TextStream text{file, 0, 0};
    for (std::uint8_t b : bytes) jov::text_put_byte(b, text);
    std::fflush(file);
    // The writing left the file position at the end; reading has to begin at the first code
    // character.
    std::rewind(file);
    stream.file = file;
    counts.packed_size = budget;
}

PackedInput::~PackedInput() { std::fclose(stream.file); }

// Asks for at most WINDOW_SIZE bytes at a time, always into the start of window, which must have
// room for the largest piece. The caller keeps the window and can look at it afterwards.
std::string decode_member(jov::Decompressor& decompressor, PackedInput& in, std::uint32_t size,
                          std::vector<std::uint8_t>& window) {
    std::string out;
    decompressor.start(in.stream, in.counts);
    while (size != 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(size, jov::WINDOW_SIZE));
        decompressor.bytes(n, window.data());
        out.append(window.begin(), window.begin() + n);
        size -= n;
    }
    return out;
}

std::string decode_member(jov::Decompressor& decompressor, PackedInput& in, std::uint32_t size) {
    std::vector<std::uint8_t> window(jov::WINDOW_SIZE, 0);
    return decode_member(decompressor, in, size, window);
}

PackedSymbol literal(std::uint8_t byte) { return {byte, 0}; }

// The shortest match, 3, becomes symbol 256, right after the literals, and length 256 becomes 509,
// the last one. A distance of 0 means the byte just before.
PackedSymbol match(int length, std::uint16_t distance) { return {static_cast<std::uint16_t>(length + 253), distance}; }

std::vector<std::uint16_t> canonical_codes(const std::vector<std::uint8_t>& lengths) {
    std::vector<unsigned> count(18, 0);
    for (auto l : lengths) ++count[l];
    count[0] = 0;
    std::vector<unsigned> next(18, 0);
    // The first code of a length follows from the codes one bit shorter. Lengths 2, 2, 2, 3, 3
    // give 00, 01, 10 and then (0 + 3) * 2 = 6, so 110 and 111. Lengths must not exceed 16.
    for (unsigned l = 1; l <= 16; ++l) next[l + 1] = (next[l] + count[l]) << 1;
    std::vector<std::uint16_t> codes(lengths.size(), 0);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) codes[s] = static_cast<std::uint16_t>(next[lengths[s]]++);
    }
    return codes;
}

void put_block(BitPacker& out, const std::vector<PackedSymbol>& symbols, const BlockCodes& given) {
    if (symbols.empty() || symbols.size() > 0xFFFF) throw std::logic_error("block symbol count out of range");
    std::vector<bool> litlen_used(LITLEN_SYMBOLS, false);
    std::vector<bool> dist_used(DIST_SYMBOLS, false);
    for (const auto& s : symbols) {
        litlen_used.at(s.symbol) = true;
        if (s.symbol >= 256) dist_used[distance_class(s.distance)] = true;
    }
    // A given table is used as it stands, without a check that it is complete, so a test can send
    // a broken one. It still needs a code for each symbol of the block, or put_code throws.
    const std::vector<std::uint8_t> litlen = given.litlen.empty() ? balanced_lengths(litlen_used) : given.litlen;
    const std::vector<std::uint8_t> dist = given.dist.empty() ? balanced_lengths(dist_used) : given.dist;
    const unsigned litlen_count = sent_count(litlen);

    out.put(16, static_cast<std::uint32_t>(symbols.size()));
    if (litlen_count == 0) {
        // A single literal/length symbol needs no length code: the counts are zero, the last field
        // names the symbol, and the symbols themselves later take no bits.
        out.put(5, 0).put(5, 0).put(9, 0).put(9, static_cast<std::uint32_t>(only_used(litlen_used)));
    } else {
        std::vector<std::uint8_t> lencode = given.lencode;
        std::vector<LencodeItem> items;
        if (lencode.empty()) {
            const bool all[3] = {true, true, true};
            items = lencode_items(litlen, litlen_count, all);
            std::vector<bool> used(LENCODE_SYMBOLS, false);
            for (const auto& item : items) used[item.symbol] = true;
            lencode = balanced_lengths(used);
            // Happens, for instance, when all 256 literals and no matches occur: each length is 8,
            // so only symbol 10 is needed. The items then add nothing but their extra bits.
            if (sent_count(lencode) == 0) {
                out.put(5, 0).put(5, static_cast<std::uint32_t>(only_used(used)));
            }
        } else {
            // Zero runs may only use symbols that the given table has a code for.
            const bool allowed[3] = {lencode[0] != 0, lencode[1] != 0, lencode[2] != 0};
            items = lencode_items(litlen, litlen_count, allowed);
        }
        if (sent_count(lencode) != 0) put_small_lengths(out, lencode, 5, true);
        const auto lencode_codes = canonical_codes(lencode);
        out.put(9, litlen_count);
        for (const auto& item : items) {
            if (sent_count(lencode) != 0) put_code(out, lencode, lencode_codes, item.symbol);
            out.put(item.extra_bits, item.extra);
        }
    }
    if (sent_count(dist) == 0) {
        out.put(4, 0).put(4, static_cast<std::uint32_t>(only_used(dist_used)));
    } else {
        put_small_lengths(out, dist, 4, false);
    }

    const auto litlen_codes = canonical_codes(litlen);
    const auto dist_codes = canonical_codes(dist);
    for (const auto& s : symbols) {
        if (litlen_count != 0) put_code(out, litlen, litlen_codes, s.symbol);
        if (s.symbol < 256) continue;
        const unsigned c = distance_class(s.distance);
        if (sent_count(dist) != 0) put_code(out, dist, dist_codes, c);
        // The class already tells the highest bit, so only the c - 1 bits below it follow:
        // distance 5 is class 3 and then 01. Distances 0 and 1 need none.
        if (c >= 2) out.put(static_cast<int>(c - 1), s.distance & ((1u << (c - 1)) - 1));
    }
}

std::vector<std::uint8_t> pack_blocks(const std::vector<std::vector<PackedSymbol>>& blocks) {
    BitPacker out;
    // Blocks share one packer and follow each other without padding; only the end of the last is
    // filled to a whole byte.
    for (const auto& block : blocks) put_block(out, block);
    return out.bytes();
}

std::string expand_symbols(const std::vector<PackedSymbol>& symbols) {
    std::string out;
    for (const auto& s : symbols) {
        if (s.symbol < 256) {
            out.push_back(static_cast<char>(s.symbol));
            continue;
        }
        if (s.distance >= out.size()) throw std::logic_error("match reaches before the start");
        // The output grows with each byte, so a match may overlap what it writes: "ab" and a match
        // of length 4 at distance 1 give "ababab".
        for (int k = 0; k < s.symbol - 253; ++k) out.push_back(out[out.size() - s.distance - 1]);
    }
    return out;
}

void expect_bad_table(const std::function<void()>& run) {
    try {
        run();
        // Reached only when run returns normally. An exception of a type other than FatalError is
        // not caught here and passes on to the caller.
        ADD_FAILURE() << "the table was taken";
    } catch (const jov::FatalError& error) {
        EXPECT_STREQ(error.what(), "Bad table");
    }
}

}  // namespace jov_test
