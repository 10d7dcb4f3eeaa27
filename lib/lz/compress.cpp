// The compressor: turns a source file into the literals and matches of one
// packed member and hands them to the block writer.
//
// The choice is greedy with a look-ahead of one position: the match found
// at a position is coded only when the next position's match is not longer
// (equal lengths favour the earlier position). found_len is clamped to the
// input that remains right after the first insertion, after the look-ahead
// advance and after the run of advances that passes over a coded match, and
// nowhere else: the clamped value is also the hint the next insertion
// starts from, so the places of the clamps decide later matches too.
//
// The caller has opened the source at its start; begin_member sets the
// member's counts to zero. Once the bit writer sets incompressible no
// further symbol is passed, but the advances of a match already passed are
// completed (reading and marking as usual).
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <type_traits>

#include "huffman/huffman.h"
#include "lz/lz.h"
#include "stream/stream.h"
#include "lz/match_finder.h"

namespace jov {

namespace {

constexpr std::uint16_t FIRST_FILL_BYTES = TEXT_UPPER_BYTES;

inline void clamp_found_len(MatchFinder& f) {
    if (f.found_len > f.bytes_ahead) f.found_len = f.bytes_ahead;
}

// The finder threads for a member read from source: more than one only for
// a regular file of options.min_member_bytes or more, and as many as the
// budget spares besides the caller's own.
unsigned finder_threads(std::FILE* source, ThreadBudget* budget, unsigned most, const ParallelOptions& options) {
    if (budget == nullptr || most < 2) return 1;
    struct stat st {};
    if (fstat(fileno(source), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < options.min_member_bytes) {
        return 1;
    }
    return 1 + budget->take(most - 1);
}

// Threads taken from a budget, given back when the member is done.
struct ThreadsTaken {
    ThreadBudget& budget;
    unsigned count;
    ThreadsTaken(ThreadBudget& b, unsigned n) : budget(b), count(n) {}
    ThreadsTaken(const ThreadsTaken&) = delete;
    ThreadsTaken& operator=(const ThreadsTaken&) = delete;
    ~ThreadsTaken() { budget.give(count); }
};

}  // namespace

// Zero-filled storage holds a MatchFinder with every table zero (an
// aggregate of plain tables, made by the allocation), which the first reset
// need not clear: a large block comes straight from fresh pages, and only
// the pages a member touches are ever filled.
static_assert(std::is_aggregate_v<MatchFinder> && std::is_trivially_destructible_v<MatchFinder>);

void Compressor::FinderDeleter::operator()(MatchFinder* finder) const { std::free(finder); }

Compressor::Compressor() : finder_(static_cast<MatchFinder*>(std::calloc(1, sizeof(MatchFinder)))) {
    if (!finder_) throw std::bad_alloc();
    finder_->dirty_slots = 0;
}

Compressor::~Compressor() = default;

std::span<const std::uint8_t> Compressor::window() const { return finder_->text_window; }

void Compressor::set_window(std::span<const std::uint8_t> image) {
    assert(image.size() == TEXT_WINDOW_BYTES);
    std::copy(image.begin(), image.end(), finder_->text_window.begin());
}

// The loop ends with bytes_ahead 0 exactly when it ran to the end: every
// advance takes one byte of the input from it.
bool Compressor::packed_to_end() const { return finder_->bytes_ahead == 0; }

// The first fill puts the member's first min(size, 8448) bytes at 8192;
// each of the size / 8192 moves (one at every 8192nd advance, and a member
// packed to its end advances once per byte) shifts the upper 8448 bytes
// down by 8192 and reads the next min(8192, bytes left) bytes at 8448,
// leaving the bytes above them as they were. Every read but the last two
// is full, so a byte read into the window is gone after at most three
// further moves: what is left of the member lies in its last
// 8448 + 3 * 8192 bytes, within WINDOW_IMAGE_TAIL_BYTES. Bytes before
// last_bytes are filled in as zeros and moved like the rest; none of them
// stays.
void Compressor::advance_window_image(std::span<std::uint8_t> image, std::uint32_t member_size,
                                      std::span<const std::uint8_t> last_bytes) {
    assert(image.size() == TEXT_WINDOW_BYTES);
    assert(last_bytes.size() == std::min<std::size_t>(member_size, WINDOW_IMAGE_TAIL_BYTES));
    const std::uint32_t tail_start = member_size - static_cast<std::uint32_t>(last_bytes.size());
    std::uint32_t read = 0;
    // The next n bytes of the member at to: zeros up to tail_start, then
    // last_bytes.
    const auto fill = [&](std::uint8_t* to, std::uint32_t n) {
        const std::uint32_t zeros = read >= tail_start ? 0 : std::min(n, tail_start - read);
        std::memset(to, 0, zeros);
        if (n > zeros) std::memcpy(to + zeros, last_bytes.data() + (read + zeros - tail_start), n - zeros);
        read += n;
    };
    fill(image.data() + WINDOW_SIZE, std::min<std::uint32_t>(member_size, FIRST_FILL_BYTES));
    for (std::uint32_t moves = member_size / WINDOW_SIZE; moves != 0; --moves) {
        std::memmove(image.data(), image.data() + WINDOW_SIZE, FIRST_FILL_BYTES);
        fill(image.data() + FIRST_FILL_BYTES, std::min<std::uint32_t>(member_size - read, WINDOW_SIZE));
    }
}

// Points the match finder at the member's source, counts and mark, and
// resets its dictionary: what both ways of packing a member begin with.
void Compressor::attach_member(std::FILE* source, MemberCounts& counts, const std::function<void()>& mark) {
    MatchFinder& f = *finder_;
    counts = MemberCounts{};
    f.source = source;
    f.counts = &counts;
    f.mark = &mark;
    f.reset_dictionary();
}

std::uint16_t Compressor::begin_member(std::FILE* source, MemberCounts& counts, const std::function<void()>& mark) {
    attach_member(source, counts, mark);
    MatchFinder& f = *finder_;
    const std::uint16_t first_fill =
        read_plain_tracked(f.text_window.data() + WINDOW_SIZE, FIRST_FILL_BYTES, source, counts);
    f.bytes_ahead = static_cast<std::int16_t>(first_fill);
    f.window_moves = 0;
    mark();

    // No hint: the first search starts at the root. found_pos is left from
    // the member before, and read only after a search has set it (with
    // found_len 2 or more).
    f.found_len = 0;
    f.scan_pos = static_cast<std::int16_t>(WINDOW_SIZE);
    f.insert_position();
    clamp_found_len(f);
    return first_fill;
}

// The block writer is started first: a failure to allocate its symbol
// buffer ends the run before anything is read.
void Compressor::compress(std::FILE* source, MemberCounts& counts, PackedOutput& out, const std::function<void()>& mark,
                          const std::function<void()>& repaired) {
    writer_.start(counts, out, repaired);
    if (const unsigned threads = finder_threads(source, budget_, most_threads_, parallel_); threads > 1) {
        attach_member(source, counts, mark);
        const ThreadsTaken taken{*budget_, threads - 1};
        end_member(compress_in_parallel(*finder_, writer_, {source, counts, out, mark, repaired}, threads, parallel_));
        return;
    }
    const std::uint16_t first_fill = begin_member(source, counts, mark);
    MatchFinder& f = *finder_;
    std::uint8_t* const text_window = f.text_window.data();

    while (f.bytes_ahead > 0 && !counts.incompressible) {
        // The held match belongs to the position being coded, scan_pos.
        const int held_len = f.found_len;
        const int held_pos = f.found_pos;
        f.advance_position();
        clamp_found_len(f);
        if (f.found_len > held_len || held_len < MIN_MATCH) {
            writer_.emit_symbol(text_window[f.scan_pos - 1], 0);
            continue;
        }
        // The match begins at scan_pos - 1; masking takes the offset minus
        // one modulo 8192, which also cancels a move of the text.
        writer_.emit_symbol(match_symbol(held_len),
                            static_cast<std::uint16_t>((f.scan_pos - held_pos - 2) & WINDOW_MASK));
        for (int i = 1; i < held_len; ++i) f.advance_position();
        clamp_found_len(f);
    }

    // Every position inserted lies at 8192 .. scan_pos unless the window
    // moved.
    f.dirty_slots = f.window_moves != 0 ? WINDOW_SIZE : static_cast<std::uint16_t>(f.scan_pos - WINDOW_SIZE + 1);
    writer_.finish();
    end_member(first_fill);
}

void Compressor::end_member(std::uint16_t first_fill) {
    MatchFinder& f = *finder_;
    packed_alone_ = first_fill == FIRST_FILL_BYTES && f.window_moves != 0;
    f.source = nullptr;
    f.counts = nullptr;
    f.mark = nullptr;
}

}  // namespace jov
