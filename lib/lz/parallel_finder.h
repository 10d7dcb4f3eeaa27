// The match finder of one member on several threads, finding exactly the
// results of the one-thread finder.
//
// Every position's search result depends on the input alone, not on the
// parse, except in the member's last 256 positions (where the clamp of
// found_len to the bytes ahead, and bytes beyond the input's end, can
// change it). The input up to there is cut into chunks; a worker searches
// each from a finder warmed up on the bytes before it and records every
// position's result (SearchResults) with the finder's state (FinderState)
// at the chunk's start, at a few checkpoints and at its end. A chunk's
// results are used only once the chunk before it is exact and the two
// states where they meet are equal (chunk 0 starts as the one-thread
// finder does). Where they differ, the exact finder of the chunk before
// goes on over the chunk, replacing its results, until its state equals
// the worker's at a checkpoint, or to the chunk's end. While the parse
// waits for a chunk, an idle worker may split the chunk being searched and
// search its second half from a warm-up of its own: the halves are then
// checked like any two chunks. The parse runs on the calling thread over
// those results exactly as the one-thread loop runs over its finder: the
// same symbols, marks, reads (counted and checksummed at the same points)
// and window image, and in the last 256 positions the exact finder itself.
// Its blocks are coded on a thread of their own (block_pipeline.h).
//
// The input is read once, by the calling thread, in the order of the
// chunks: the finders and the parse see the same bytes however the file
// changes meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>

#include "format/format.h"
#include "huffman/huffman.h"

namespace jov {

struct MatchFinder;

// What the parallel search of a member came to, for tests and benchmarks.
struct ParallelStats {
    std::uint64_t chunks = 0;
    std::uint64_t exact_starts = 0;  // chunks whose warmed-up start state was already exact
    std::uint64_t repairs = 0;
    std::uint64_t repaired_positions = 0;  // searched again by an exact finder
    std::uint64_t splits = 0;              // chunks split off others by idle workers
};

// How the parallel search cuts a member. The chunk and warm-up sizes are
// taken up to multiples of WINDOW_SIZE (a chunk at least one), so that a
// chunk's finder stands where the one-thread finder's window and slots do.
struct ParallelOptions {
    std::uint32_t chunk_bytes = 256u << 10;
    // The first chunks are smaller: the parse waits for the first before
    // it begins, and a stretch that is slow to search at the member's start
    // is shared out. Two of this size, two of twice it, and so on up to
    // chunk_bytes.
    std::uint32_t first_chunk_bytes = 64u << 10;
    std::uint32_t warm_up_bytes = 64u << 10;
    // A worker with nothing queued splits the earliest chunk being searched
    // when at least this many of its positions are left, and searches the
    // second half (after a warm-up of its own); 0: never.
    std::uint32_t min_split_bytes = 128u << 10;
    // Regular files smaller than this are packed on one thread.
    std::uint32_t min_member_bytes = 1u << 20;
    // Checkpoints at these offsets into a chunk (while inside it), each
    // twice the one before, from the first. With the warm-up above nearly
    // every chunk starts exact, and a repair that one checkpoint ends costs
    // as much as a chunk's states of two: one at 32 KB.
    std::uint32_t first_checkpoint = 32u << 10;
    std::uint32_t last_checkpoint = 32u << 10;
    // Chunks read and not yet passed by the parse (split ones counted with
    // the chunk they come from): one for each finder thread and one more,
    // the parse's, at most this many. About 1.7 MB each with the sizes
    // above, whatever the member's size.
    std::uint32_t max_chunks_in_flight = 1024;
    // Filled in after each member when set.
    ParallelStats* stats = nullptr;
};

// Threads that packers share: a compressor takes what it may use for one
// member and gives it back after.
class ThreadBudget {
public:
    explicit ThreadBudget(unsigned threads) : spare_(threads) {}
    // Up to most threads, fewer (or none) when fewer are spare.
    unsigned take(unsigned most);
    void give(unsigned n);

private:
    std::mutex mutex_;
    unsigned spare_;
};

// What Compressor::compress packs a member from and into.
struct MemberStreams {
    std::FILE* source;
    MemberCounts& counts;
    PackedOutput& out;
    const std::function<void()>& mark;
    const std::function<void()>& repaired;
};

// Packs streams.source from the finder's window image through writer
// (started on streams.counts and streams.out) as Compressor::compress does,
// with `threads` finder threads (2 or more) and the blocks coded on a
// thread of their own, and ends the member's packed stream (the writer's
// finish() is not called). Leaves in finder what the one-thread loop
// leaves: the window image, bytes_ahead (0 when packed to the end) and
// window_moves, its tables marked to be cleared. Returns the bytes of the
// first fill.
std::uint16_t compress_in_parallel(MatchFinder& finder, BlockWriter& writer, const MemberStreams& streams,
                                   unsigned threads, const ParallelOptions& options);

}  // namespace jov
