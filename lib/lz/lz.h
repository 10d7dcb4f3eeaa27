// The dictionary coder: the compressor, which turns a file into the
// literals and matches of one packed member, and the decompressor, which
// rebuilds the bytes from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>

#include "format/format.h"
#include "huffman/huffman.h"
#include "lz/parallel_finder.h"
#include "stream/stream.h"
#include "text/text_stream.h"

namespace jov {

// The compressor's text window: WINDOW_SIZE bytes behind the positions it
// codes (8192..16383), and the upper part, from 8192 on. A member's first
// fill reads the upper part; a move of the window shifts it down by
// WINDOW_SIZE.
inline constexpr int TEXT_UPPER_BYTES = WINDOW_SIZE + MAX_MATCH;          // 8448
inline constexpr int TEXT_WINDOW_BYTES = WINDOW_SIZE + TEXT_UPPER_BYTES;  // 16,640
// The member's last bytes that advance_window_image needs.
inline constexpr std::size_t WINDOW_IMAGE_TAIL_BYTES = 2 * TEXT_WINDOW_BYTES;

struct MatchFinder;

// Packs members as "-lh5-" streams: the match finder (window and
// dictionary, on the heap) and the block writer with its bit writer. One
// Compressor packs one member at a time; Compressors share nothing, so
// several may run on several threads at once.
//
// What one member leaves for the next: the packed stream of a member
// depends on the codec state before it only through
//   - the window image (window()): the bytes of the window beyond a short
//     input are left by the members before it, and the dictionary compares
//     them, so they can change which match is found. A new Compressor's
//     image is all zeros, as at the start of a run.
//   - the symbol buffer's size (symbol_buffer_size()), fixed by the first
//     member: it decides where blocks end. It is smaller than
//     SYMBOL_BUFFER_START_SIZE only when that allocation failed;
//     limit_symbol_buffer gives a new Compressor the same size.
// Everything else is set for each member before it is read (see
// MatchFinder::reset_dictionary, BlockWriter::start and compress), so a
// new Compressor given these two packs a member exactly as one that packed
// the members before it.
class Compressor {
public:
    Compressor();
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Packs source, open at its start, into out. counts start from zero
    // (begin_member sets them so); original_size and data_crc count the
    // bytes read, packed_size the bytes written. Once the bit writer sets
    // incompressible no further symbol is passed, but the advances of a
    // match already passed are completed (reading and marking as usual).
    // mark is called once after the first fill of the window and once for
    // every move of it; repaired once for each step of a code's
    // length-limit repair, in order with the marks (either may be empty).
    void compress(std::FILE* source, MemberCounts& counts, PackedOutput& out, const std::function<void()>& mark,
                  const std::function<void()>& repaired = {});

    // How compress begins a member, up to its first symbol, without the
    // block writer: counts are set to zero, the match finder takes source
    // (open at its start), counts and mark, its dictionary is reset, the
    // upper part of the window is filled from source (then mark is called)
    // and the first position is inserted. Returns the bytes of that fill.
    // Tests and benchmarks that drive match_finder() alone begin each
    // member with it. The match finder holds on to source, counts and mark;
    // compress lets go of them at its end.
    std::uint16_t begin_member(std::FILE* source, MemberCounts& counts, const std::function<void()>& mark);

    // Members from regular files of options.min_member_bytes or more are
    // searched on up to most threads, as many as budget spares besides the
    // one of the calling thread (see parallel_finder.h); what compress
    // writes, reads, counts and marks stays the same. nullptr, or most 1:
    // one thread.
    void share_threads(ThreadBudget* budget, unsigned most, const ParallelOptions& options = {}) {
        budget_ = budget;
        most_threads_ = most;
        parallel_ = options;
    }

    // The window image, TEXT_WINDOW_BYTES bytes, as the last member left it.
    std::span<const std::uint8_t> window() const;
    // Puts image (TEXT_WINDOW_BYTES bytes) in the window before the next member.
    void set_window(std::span<const std::uint8_t> image);

    // True when every byte of the last member went through the window:
    // packing was not stopped by the cap before the end of its input. A
    // stop before the end needs a block written before the last, which
    // needs at least (symbol_buffer_size() - BLOCK_FLUSH_MARGIN) * 8 / 9
    // input bytes (a queued symbol takes at most 9/8 buffer bytes per byte
    // it stands for): 14,542 bytes with the full-size buffer. A shorter
    // member, stored or not, is always packed to its end.
    bool packed_to_end() const;

    // True when the last member read nothing of the window image it was
    // packed from and left nothing of it: its first fill took all of its
    // 8448 bytes (the dictionary then only compares bytes at 8192 and
    // above, all the member's own until the window moves) and the
    // window moved at least once (after which every byte of it is the
    // member's). Its packed stream, counts, marks and the image it leaves
    // are then the same from any image. Every member of 8448 bytes or more
    // that stays as it is while it is read is packed alone.
    bool packed_alone() const { return packed_alone_; }

    // The image that a member of member_size bytes leaves in the window
    // when it is packed to its end, from the image before it, without
    // packing it: last_bytes are its last min(member_size,
    // WINDOW_IMAGE_TAIL_BYTES) bytes. A member stopped before its end
    // leaves the image that window() shows after it.
    static void advance_window_image(std::span<std::uint8_t> image, std::uint32_t member_size,
                                     std::span<const std::uint8_t> last_bytes);

    std::uint16_t symbol_buffer_size() const { return writer_.symbol_buffer_size(); }
    // Makes the next member allocate the symbol buffer anew as if no
    // allocation above max_size could succeed.
    void limit_symbol_buffer(std::uint16_t max_size) { writer_.reset_symbol_buffer(max_size); }

    // The parts, for tests and benchmarks.
    MatchFinder& match_finder() { return *finder_; }
    BlockWriter& block_writer() { return writer_; }

private:
    void attach_member(std::FILE* source, MemberCounts& counts, const std::function<void()>& mark);
    void end_member(std::uint16_t first_fill);

    struct FinderDeleter {
        void operator()(MatchFinder* finder) const;
    };
    std::unique_ptr<MatchFinder, FinderDeleter> finder_;
    BlockWriter writer_;
    bool packed_alone_ = false;
    ThreadBudget* budget_ = nullptr;
    unsigned most_threads_ = 1;
    ParallelOptions parallel_;
};

// Rebuilds packed members' bytes in chunks of up to COPY_CHUNK bytes: the
// block reader with its tables and the bit reader's state, and the match
// under way between calls. One member at a time.
static_assert(COPY_CHUNK <= WINDOW_SIZE, "a chunk is decoded into the window");
class Decompressor {
public:
    // Starts a member packed in in, counts.packed_size bytes of it.
    void start(TextStream& in, MemberCounts& counts);
    // The next n (1..8192) bytes into buffer, the 8192-byte window, which
    // holds what the previous call of this member left there.
    void bytes(std::uint16_t n, std::uint8_t* buffer);
    // True once a match of this member has copied from before the member's
    // start: those bytes came from what the window held before it (what
    // the members decoded into the buffer before, or nothing), so the
    // member's bytes depend on them.
    bool reached_before_start() const { return reached_before_start_; }

    BlockReader& block_reader() { return reader_; }

private:
    BlockReader reader_;
    TextStream* in_ = nullptr;
    MemberCounts* counts_ = nullptr;
    // Bytes of the current match not yet produced (0: no match under way)
    // and the window index the next of them is copied from.
    std::uint16_t copy_left_ = 0;
    std::uint16_t copy_from_ = 0;
    std::uint32_t produced_ = 0;  // bytes of the member before this call, at most WINDOW_SIZE
    bool reached_before_start_ = false;
};

}  // namespace jov
