// The match finder of one member on several threads: see parallel_finder.h.
#include "lz/parallel_finder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "lz/block_pipeline.h"
#include "lz/finder_state.h"
#include "lz/lz.h"
#include "lz/match_finder.h"

namespace jov {

unsigned ThreadBudget::take(unsigned most) {
    const std::lock_guard lock(mutex_);
    const unsigned n = std::min(most, spare_);
    spare_ -= n;
    return n;
}

void ThreadBudget::give(unsigned n) {
    const std::lock_guard lock(mutex_);
    spare_ += n;
}

namespace {

constexpr std::uint32_t FIRST_FILL_BYTES = WINDOW_SIZE + MAX_MATCH;  // 8448
constexpr std::uint32_t WINDOW_MOVE_BYTES = WINDOW_SIZE + MAX_MATCH;
constexpr int MATCH_SYMBOL_BASE = 253;  // length + 253 = symbol
constexpr int DISTANCE_MASK = WINDOW_SIZE - 1;
constexpr std::uint64_t NO_POSITION = std::numeric_limits<std::uint64_t>::max();

struct FinderFree {
    void operator()(MatchFinder* finder) const { std::free(finder); }
};
using FinderPtr = std::unique_ptr<MatchFinder, FinderFree>;

FinderPtr new_finder() {
    auto* finder = static_cast<MatchFinder*>(std::calloc(1, sizeof(MatchFinder)));
    if (finder == nullptr) throw std::bad_alloc();
    return FinderPtr(finder);
}

// What a chunk read and found: its bytes from its warm-up on, and the
// results of its positions. A chunk split off another shares them.
struct ChunkStorage {
    std::vector<std::uint8_t> input;
    SearchResults results;
};

// One chunk of the input, positions start .. end - 1, searched by a finder
// that begins at warm (a multiple of WINDOW_SIZE, like start, so that its
// window positions and slots are the one-thread finder's). Its input holds
// the bytes from warm to end + MAX_MATCH (to the input's end for the last
// chunk): all that its searches compare, all that its finder's window
// fills read up to end, and all that the parse reads into its window while
// it stands in the chunk.
//
// While a chunk is searched, claims tells which of its positions its
// worker has taken on and where it is to stop: an idle worker may move the
// stop back and search the rest as a chunk of its own, split off this one
// (ParallelSearch::split_chunk). Both are offsets from start, in one word so
// that the two threads agree on them: stop << 32 | claimed.
struct Chunk {
    enum class State { queued, searching, searched, exact };

    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t warm = 0;
    bool last = false;
    std::shared_ptr<ChunkStorage> storage;
    // This chunk's part of storage: input_size bytes of input from warm on,
    // and the results from results_at on, of start .. end - 1.
    const std::uint8_t* input = nullptr;
    std::size_t input_size = 0;
    std::size_t results_at = 0;
    std::atomic<std::uint64_t> claims{0};
    // The finder's states before start, at the checkpoints (position,
    // state) and at end - 1.
    FinderState start_state;
    std::vector<std::pair<std::uint64_t, FinderState>> checkpoints;
    FinderState end_state;
    // The finder that stands at end - 1 (the exact one once the chunk is),
    // and the first position it inserted.
    FinderPtr finder;
    std::uint64_t finder_origin = 0;
    State state = State::queued;

    // Points finder's memory feed at this chunk's input, at the absolute
    // position at.
    void feed(MatchFinder& f, std::uint64_t at) const {
        f.feed_next = input + (at - warm);
        f.feed_end = input + input_size;
    }
    std::uint64_t feed_position(const MatchFinder& f) const {
        return warm + static_cast<std::uint64_t>(f.feed_next - input);
    }
    void record(std::uint64_t p, const MatchFinder& f) { storage->results.record(results_at + (p - start), f); }
    const std::uint8_t* lengths() const { return storage->results.length.data() + results_at; }
    const std::uint16_t* distances() const { return storage->results.distance.data() + results_at; }
};

constexpr std::uint64_t CLAIMED_MASK = 0xFFFFFFFF;
constexpr std::uint32_t CLAIM_POSITIONS = 4096;  // taken on at a time

// Searches chunk c with finder f, from a reset dictionary at c.warm, up to
// where its claims stop; sets c.end there.
void search_chunk(Chunk& c, MatchFinder& f, const ParallelOptions& options) {
    f.dirty_slots = WINDOW_SIZE;
    f.reset_dictionary();
    f.source = nullptr;
    f.counts = nullptr;
    f.mark = nullptr;
    f.scan_pos = static_cast<std::int16_t>(WINDOW_SIZE);
    f.found_len = 0;
    c.feed(f, c.warm);
    c.checkpoints.clear();
    c.finder_origin = c.warm;
    if (c.warm == c.start) c.start_state = finder_state(f, c.start - 1, c.warm);
    if (c.warm < c.end) {
        const auto n = static_cast<std::uint16_t>(std::min<std::ptrdiff_t>(f.feed_end - f.feed_next, FIRST_FILL_BYTES));
        std::memcpy(f.text_window.data() + WINDOW_SIZE, f.feed_next, n);
        f.feed_next += n;
        f.bytes_ahead = static_cast<std::int16_t>(n);
        f.insert_position();
    }
    std::uint64_t p = c.warm;
    for (; p + 1 < c.start; ++p) f.advance_position();
    if (c.warm < c.start) c.start_state = finder_state(f, c.start - 1, c.warm);
    std::uint64_t checkpoint = options.first_checkpoint;
    for (;;) {
        std::uint64_t claims = c.claims.load(std::memory_order_acquire);
        const std::uint64_t stop = claims >> 32;
        const std::uint64_t from = claims & CLAIMED_MASK;
        if (from >= stop) break;
        const std::uint64_t to = std::min<std::uint64_t>(from + CLAIM_POSITIONS, stop);
        if (!c.claims.compare_exchange_weak(claims, stop << 32 | to, std::memory_order_acq_rel)) continue;
        for (p = c.start + from; p < c.start + to; ++p) {
            if (p != c.warm) f.advance_position();
            c.record(p, f);
            // A split may leave a checkpoint at the chunk's last position:
            // a repair that matches it there ends as it would at the end.
            const std::uint64_t i = p - c.start;
            if (i + 1 == checkpoint) {
                c.checkpoints.emplace_back(p, finder_state(f, p, c.warm));
                checkpoint = checkpoint < options.last_checkpoint ? 2 * checkpoint : NO_POSITION;
            }
        }
    }
    c.end = c.start + (c.claims.load(std::memory_order_acquire) >> 32);
    c.end_state = c.end > c.start ? finder_state(f, c.end - 1, c.warm) : c.start_state;
}

// Chunk c's start state differs from the exact end state of prev, the
// chunk before: prev's finder goes on over c, replacing c's results, until
// its state equals the worker's at one of c's checkpoints (c keeps its
// worker's finder, and gives back prev's in spare) or to c's end (c takes
// prev's finder and its end state, and gives back its own).
std::uint64_t repair_chunk(Chunk& prev, Chunk& c, FinderPtr& spare) {
    MatchFinder& f = *prev.finder;
    c.feed(f, prev.feed_position(f));
    std::size_t next = 0;
    for (std::uint64_t p = c.start; p < c.end; ++p) {
        f.advance_position();
        c.record(p, f);
        if (next < c.checkpoints.size() && c.checkpoints[next].first == p) {
            if (finder_state(f, p, prev.finder_origin) == c.checkpoints[next].second) {
                spare = std::move(prev.finder);
                return p + 1 - c.start;
            }
            ++next;
        }
    }
    c.end_state = c.end > c.start ? finder_state(f, c.end - 1, prev.finder_origin) : prev.end_state;
    spare = std::move(c.finder);
    c.finder = std::move(prev.finder);
    c.finder_origin = prev.finder_origin;
    return c.end - c.start;
}

ParallelOptions aligned(ParallelOptions options) {
    const auto up = [](std::uint32_t n) { return (n + WINDOW_SIZE - 1) / WINDOW_SIZE * WINDOW_SIZE; };
    options.chunk_bytes = std::max<std::uint32_t>(up(options.chunk_bytes), WINDOW_SIZE);
    options.first_chunk_bytes =
        std::clamp<std::uint32_t>(up(options.first_chunk_bytes), WINDOW_SIZE, options.chunk_bytes);
    options.warm_up_bytes = up(options.warm_up_bytes);
    options.first_checkpoint = std::max<std::uint32_t>(options.first_checkpoint, 1);
    return options;
}

class ParallelSearch {
public:
    ParallelSearch(MatchFinder& own, BlockWriter& writer, const MemberStreams& streams, unsigned threads,
                   const ParallelOptions& options)
        : own_(own),
          writer_(writer),
          source_(streams.source),
          counts_(streams.counts),
          blocks_(writer.symbol_buffer_size(), streams.out, streams.counts, marks_, streams.mark, streams.repaired),
          options_(aligned(options)),
          max_in_flight_(std::min<std::size_t>(threads + 1, std::max(options.max_chunks_in_flight, 2u))),
          finders_most_(threads + 2) {
        dispatch();
        // A finder thread for every thread: with fewer chunks in flight
        // than threads the spare ones split chunks while the parse waits.
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~ParallelSearch() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : workers_) t.join();
    }
    ParallelSearch(const ParallelSearch&) = delete;
    ParallelSearch& operator=(const ParallelSearch&) = delete;

    std::uint16_t run();

private:
    Chunk& chunk(std::uint64_t index) { return *chunks_[index - first_index_]; }
    // Two chunks of first_chunk_bytes, two of twice as many, and so on up
    // to chunk_bytes.
    std::uint64_t chunk_size(std::uint64_t index) const {
        const std::uint64_t ramp = std::uint64_t{options_.first_chunk_bytes} << std::min<std::uint64_t>(index / 2, 32);
        return std::min<std::uint64_t>(ramp, options_.chunk_bytes);
    }
    std::uint64_t dispatched() const { return first_index_ + chunks_.size(); }
    std::uint64_t warm_of(std::uint64_t start) const {
        return start > options_.warm_up_bytes ? start - options_.warm_up_bytes : 0;
    }
    std::unique_ptr<Chunk> spare_chunk();
    void dispatch();
    Chunk* split_chunk();
    void work();
    void verify(std::unique_lock<std::mutex>& lock);
    Chunk& exact_chunk(std::uint64_t index);
    void enter_chunk_of(std::uint64_t p);
    void take_result();
    void advance();
    void pass(int n);
    void clamp_found_len();
    bool parse_clear_stretch();
    bool hand_on_full_block();
    void stop_at(const ParsePoint& point);

    MatchFinder& own_;
    BlockWriter& writer_;
    std::FILE* source_;
    MemberCounts& counts_;
    std::uint64_t marks_ = 0;  // made by the parse, passed on by the coding thread
    BlockPipeline blocks_;
    const ParallelOptions options_;
    const std::size_t max_in_flight_;

    // The input as read so far (by the calling thread alone).
    std::uint64_t read_end_ = 0;    // bytes taken from source
    std::uint64_t next_start_ = 0;  // of the next chunk
    bool input_ended_ = false;
    std::size_t storages_in_flight_ = 0;  // read and not yet passed by the parse

    std::mutex mutex_;
    std::condition_variable work_ready_;  // a chunk queued, or stopping
    std::condition_variable chunk_exact_;
    // Chunks first_index_ .. dispatched() - 1 (pushed and popped by the
    // calling thread, split chunks inserted by the workers, under mutex_);
    // each chunk's fields belong to the thread that its state gives them
    // to, but for a searched chunk's claims, shared with whoever splits it.
    std::deque<std::unique_ptr<Chunk>> chunks_;
    std::uint64_t first_index_ = 0;
    std::uint64_t verified_ = 0;  // chunks before it are exact
    bool verifying_ = false;
    bool parse_waits_ = false;  // for a chunk to be exact
    bool stopping_ = false;
    std::exception_ptr error_;
    ParallelStats stats_;
    std::vector<FinderPtr> spare_finders_;
    std::size_t finders_made_ = 0;
    const std::size_t finders_most_;
    std::vector<std::unique_ptr<Chunk>> spare_chunks_;
    std::vector<std::shared_ptr<ChunkStorage>> spare_storages_;
    std::vector<std::thread> workers_;

    // The parse (the calling thread): the one-thread loop's state.
    std::array<std::uint8_t, TEXT_WINDOW_BYTES> window_{};
    int scan_pos_ = WINDOW_SIZE;
    int bytes_ahead_ = 0;
    std::uint32_t window_moves_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t parse_read_ = 0;  // the bytes the one-thread loop has read
    Chunk* current_ = nullptr;      // the exact chunk that holds pos_ (the last from the tail on)
    std::uint64_t current_index_ = 0;
    MatchFinder* tail_ = nullptr;  // from the tail on: the exact finder, searching for the parse
    int found_len_ = 0;
    int found_distance_ = 0;  // the distance code of the match found
};

// Reads the next chunk's bytes (after the bytes before it that it shares
// with the chunk before) and queues it.
// Under the lock: a chunk object given back, or a new one.
std::unique_ptr<Chunk> ParallelSearch::spare_chunk() {
    if (spare_chunks_.empty()) return std::make_unique<Chunk>();
    std::unique_ptr<Chunk> c = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
    return c;
}

void ParallelSearch::dispatch() {
    std::unique_ptr<Chunk> c;
    std::shared_ptr<ChunkStorage> storage;
    const Chunk* prev = nullptr;
    std::uint64_t index = 0;
    {
        const std::lock_guard lock(mutex_);
        c = spare_chunk();
        if (!spare_storages_.empty()) {
            storage = std::move(spare_storages_.back());
            spare_storages_.pop_back();
        }
        index = dispatched();
        // Only this thread drops chunks, and a chunk's place in the input
        // is fixed once it is in chunks_.
        if (!chunks_.empty()) prev = chunks_.back().get();
    }
    if (!storage) storage = std::make_shared<ChunkStorage>();
    c->start = next_start_;
    c->warm = warm_of(c->start);
    const std::uint64_t nominal_end = c->start + chunk_size(index);
    next_start_ = nominal_end;
    const std::uint64_t wanted = nominal_end + MAX_MATCH;
    std::vector<std::uint8_t>& input = storage->input;
    input.resize(wanted - c->warm);
    if (prev != nullptr) std::memcpy(input.data(), prev->input + (c->warm - prev->warm), read_end_ - c->warm);
    const std::size_t want = wanted - read_end_;
    const std::size_t got = std::fread(input.data() + (read_end_ - c->warm), 1, want, source_);
    read_end_ += got;
    input.resize(read_end_ - c->warm);
    if (got < want) input_ended_ = true;
    c->last = input_ended_;
    if (c->last) {
        const std::uint64_t tail = read_end_ > MAX_MATCH ? read_end_ - MAX_MATCH : 0;
        c->end = std::max(c->start, std::min(tail, nominal_end));
    } else {
        c->end = nominal_end;
    }
    c->input = input.data();
    c->input_size = input.size();
    c->results_at = 0;
    c->storage = std::move(storage);
    // No split until its worker has made room for its results.
    c->claims.store(0, std::memory_order_relaxed);
    c->state = Chunk::State::queued;
    c->finder.reset();
    ++storages_in_flight_;
    {
        const std::lock_guard lock(mutex_);
        chunks_.push_back(std::move(c));
    }
    // A chunk to take, and for the rest a chunk to split once it is taken.
    work_ready_.notify_all();
}

// Moves the stop of chunk c, being searched, back to halfway between what
// its worker has claimed and its stop, a multiple of WINDOW_SIZE, when at
// least min_split positions are left; returns that offset, and the old stop
// in stop, or 0.
std::uint64_t claim_split(Chunk& c, std::uint64_t min_split, std::uint64_t& stop) {
    std::uint64_t claims = c.claims.load(std::memory_order_acquire);
    for (;;) {
        stop = claims >> 32;
        const std::uint64_t claimed = claims & CLAIMED_MASK;
        if (stop < claimed + min_split) return 0;
        const std::uint64_t at = (c.start + claimed + (stop - claimed) / 2) / WINDOW_SIZE * WINDOW_SIZE - c.start;
        if (at <= claimed) return 0;
        if (c.claims.compare_exchange_weak(claims, at << 32 | claimed, std::memory_order_acq_rel)) return at;
    }
}

// Under the lock, for an idle worker while the parse waits for a chunk:
// the rest of the earliest chunk being searched, when enough of it is
// left, as a chunk of its own right after it (which the caller searches);
// nullptr when there is none. The worker searching the chunk stops where
// the new chunk starts, with its own warm-up, on the bytes and in the
// results of the chunk it comes from. Only while the parse waits: the
// warm-up is work the one-thread path does not do, worth it only where it
// shortens the wait; at other times the workers wait for the parse.
Chunk* ParallelSearch::split_chunk() {
    if (options_.min_split_bytes == 0 || !parse_waits_) return nullptr;
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
        Chunk& from = *chunks_[k];
        if (from.state != Chunk::State::searching) continue;
        std::uint64_t stop = 0;
        const std::uint64_t at = claim_split(from, options_.min_split_bytes, stop);
        if (at == 0) continue;
        std::unique_ptr<Chunk> c = spare_chunk();
        c->start = from.start + at;
        c->end = from.start + stop;
        c->warm = warm_of(c->start);
        c->last = from.last;
        from.last = false;
        c->storage = from.storage;
        c->input = from.input + (c->warm - from.warm);
        c->input_size = from.input_size - (c->warm - from.warm);
        c->results_at = from.results_at + at;
        c->claims.store((stop - at) << 32, std::memory_order_relaxed);
        c->state = Chunk::State::searching;
        c->finder.reset();
        Chunk* const split = c.get();
        chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(k + 1), std::move(c));
        ++stats_.splits;
        return split;
    }
    return nullptr;
}

// A worker: searches the first queued chunk, or else a chunk split off one
// being searched.
void ParallelSearch::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        Chunk* c = nullptr;
        work_ready_.wait(lock, [&] {
            if (stopping_) return true;
            // Searched chunks keep their finders until the chunk after them
            // is checked: past a few more than there are threads, the
            // workers wait for one to come back.
            if (spare_finders_.empty() && finders_made_ >= finders_most_) return false;
            for (const auto& q : chunks_) {
                if (q->state == Chunk::State::queued) {
                    c = q.get();
                    c->state = Chunk::State::searching;
                    return true;
                }
            }
            c = split_chunk();
            return c != nullptr;
        });
        if (stopping_) return;
        FinderPtr f;
        if (!spare_finders_.empty()) {
            f = std::move(spare_finders_.back());
            spare_finders_.pop_back();
        } else {
            ++finders_made_;
        }
        lock.unlock();
        try {
            if (!f) f = new_finder();
            if (c->results_at == 0) {
                // A chunk as read: room for its results, then its stop, from
                // which the others may split it.
                c->storage->results.resize(c->end - c->start);
                c->claims.store((c->end - c->start) << 32, std::memory_order_release);
                work_ready_.notify_all();
            }
            search_chunk(*c, *f, options_);
        } catch (...) {
            pass_error_on(lock, error_, chunk_exact_);
            return;
        }
        lock.lock();
        c->finder = std::move(f);
        c->state = Chunk::State::searched;
        verify(lock);
    }
}

// Makes exact the searched chunks that follow the exact ones, in order;
// one thread at a time.
void ParallelSearch::verify(std::unique_lock<std::mutex>& lock) {
    while (!verifying_ && !stopping_ && verified_ < dispatched() && chunk(verified_).state == Chunk::State::searched) {
        Chunk& c = chunk(verified_);
        // The parse drops a chunk only once the one after it is exact.
        Chunk* prev = verified_ > first_index_ ? &chunk(verified_ - 1) : nullptr;
        verifying_ = true;
        lock.unlock();
        FinderPtr spare;
        bool exact_start = true;
        std::uint64_t repaired = 0;
        try {
            if (prev != nullptr) {
                exact_start = c.start_state == prev->end_state;
                if (exact_start) {
                    spare = std::move(prev->finder);
                } else {
                    repaired = repair_chunk(*prev, c, spare);
                }
            }
        } catch (...) {
            pass_error_on(lock, error_, chunk_exact_);
            verifying_ = false;
            return;
        }
        lock.lock();
        if (spare) {
            spare_finders_.push_back(std::move(spare));
            work_ready_.notify_one();
        }
        // Only its end state is compared again (with the next start).
        FinderState().swap(c.start_state);
        std::vector<std::pair<std::uint64_t, FinderState>>().swap(c.checkpoints);
        ++stats_.chunks;
        stats_.exact_starts += exact_start;
        stats_.repairs += !exact_start;
        stats_.repaired_positions += repaired;
        c.state = Chunk::State::exact;
        ++verified_;
        verifying_ = false;
        chunk_exact_.notify_all();
    }
}

// Chunk index once it is exact, reading and queueing chunks as far ahead
// as the chunks in flight allow, and dropping those before it. The chunks
// in flight are counted by the storage they read into (split chunks share
// it).
Chunk& ParallelSearch::exact_chunk(std::uint64_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (error_) std::rethrow_exception(error_);
        if (index < dispatched() && chunk(index).state == Chunk::State::exact) break;
        if (index >= dispatched() || (!input_ended_ && storages_in_flight_ < max_in_flight_)) {
            lock.unlock();
            dispatch();
            lock.lock();
            continue;
        }
        parse_waits_ = true;
        work_ready_.notify_all();
        chunk_exact_.wait(lock);
        parse_waits_ = false;
    }
    while (first_index_ < index) {
        std::unique_ptr<Chunk> done = std::move(chunks_.front());
        chunks_.pop_front();
        ++first_index_;
        if (done->finder) {
            spare_finders_.push_back(std::move(done->finder));
            work_ready_.notify_one();
        }
        if (done->storage.use_count() == 1) {
            spare_storages_.push_back(std::move(done->storage));
            --storages_in_flight_;
        }
        done->storage.reset();
        spare_chunks_.push_back(std::move(done));
    }
    Chunk& c = chunk(index);
    lock.unlock();
    while (!input_ended_ && storages_in_flight_ < max_in_flight_) dispatch();
    return c;
}

// Makes current_ the chunk that holds position p, or from the tail on the
// last one, and at the tail gives its exact finder the parse's window.
void ParallelSearch::enter_chunk_of(std::uint64_t p) {
    while (current_ == nullptr || (p >= current_->end && !current_->last)) {
        current_index_ = current_ == nullptr ? 0 : current_index_ + 1;
        current_ = &exact_chunk(current_index_);
    }
    if (p >= current_->end && tail_ == nullptr) {
        // From here on the search depends on the parse (the clamps of
        // found_len) and on the bytes beyond the input's end that the
        // window holds: the exact finder goes on with the parse's window,
        // reading on from where the parse's reads stand.
        tail_ = current_->finder.get();
        std::copy(window_.begin(), window_.end(), tail_->text_window.begin());
        current_->feed(*tail_, parse_read_);
    }
}

// The search result at pos_, from the results or, from the tail on, from
// the exact finder (its insertion at pos_).
inline void ParallelSearch::take_result() {
    if (tail_ == nullptr) {
        const std::size_t i = pos_ - current_->start;
        found_len_ = SearchResults::found_len(current_->lengths()[i]);
        found_distance_ = current_->distances()[i];
    } else {
        if (pos_ == 0) {
            tail_->insert_position();
        } else {
            tail_->advance_position();
        }
        found_len_ = tail_->found_len;
        found_distance_ = (tail_->scan_pos - tail_->found_pos - 1) & DISTANCE_MASK;
    }
}

inline void ParallelSearch::clamp_found_len() {
    if (found_len_ > bytes_ahead_) {
        found_len_ = bytes_ahead_;
        if (tail_ != nullptr) tail_->found_len = static_cast<std::int16_t>(found_len_);
    }
}

// The one-thread finder's advance_position, for the parse: the window
// moves and reads at the same places (counted, checksummed and marked),
// and the search result comes from the chunks.
inline void ParallelSearch::advance() {
    --bytes_ahead_;
    ++scan_pos_;
    ++pos_;
    if (tail_ == nullptr && pos_ >= current_->end) enter_chunk_of(pos_);
    if (scan_pos_ == 2 * WINDOW_SIZE) {
        std::memmove(window_.data(), window_.data() + WINDOW_SIZE, WINDOW_MOVE_BYTES);
        const std::uint64_t available = current_->warm + current_->input_size - parse_read_;
        const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(available, WINDOW_SIZE));
        std::memcpy(window_.data() + WINDOW_MOVE_BYTES, current_->input + (parse_read_ - current_->warm), n);
        parse_read_ += n;
        counts_.original_size += n;
        counts_.data_crc = crc_fold(counts_.data_crc, window_.data() + WINDOW_MOVE_BYTES, n);
        bytes_ahead_ += n;
        scan_pos_ = WINDOW_SIZE;
        ++window_moves_;
        ++marks_;
    }
    take_result();
}

// n advances over a match: only the last one's result is read, so before
// the tail the advances between the window's moves and the chunks' ends
// only count.
inline void ParallelSearch::pass(int n) {
    while (n > 0) {
        if (tail_ != nullptr) {
            for (; n > 0; --n) advance();
            return;
        }
        const std::uint64_t to_move = static_cast<std::uint64_t>(2 * WINDOW_SIZE - scan_pos_);
        const std::uint64_t to_end = current_->end - pos_;
        const int counted = static_cast<int>(std::min<std::uint64_t>(std::min(to_move, to_end) - 1, n - 1));
        bytes_ahead_ -= counted;
        scan_pos_ += counted;
        pos_ += counted;
        advance();
        n -= counted + 1;
    }
}

// After the advances of a symbol: a block that the symbol filled goes to the
// coding thread with the place where the parse stands. False once the cap
// has stopped the member.
inline bool ParallelSearch::hand_on_full_block() {
    ParsePoint* point = blocks_.pending();
    if (point == nullptr) return true;
    point->window = window_;
    point->scan_pos = scan_pos_;
    point->bytes_ahead = bytes_ahead_;
    point->window_moves = window_moves_;
    point->bytes_read = parse_read_;
    point->original_size = counts_.original_size;
    point->data_crc = counts_.data_crc;
    point->marks = marks_;
    return blocks_.submit();
}

// The cap stopped the member in the flush of the block whose place is
// point: the parse ends as it stood there.
void ParallelSearch::stop_at(const ParsePoint& point) {
    window_ = point.window;
    scan_pos_ = point.scan_pos;
    bytes_ahead_ = point.bytes_ahead;
    window_moves_ = point.window_moves;
    parse_read_ = point.bytes_read;
    counts_.original_size = point.original_size;
    counts_.data_crc = point.data_crc;
}

// The loop below, symbol after symbol, while no advance of the next symbol
// can reach a move of the window, the end of the current chunk or the tail:
// its state in locals, and every result read straight from the chunk's.
// Leaves the state at a symbol's start; false once the cap has stopped the
// member.
bool ParallelSearch::parse_clear_stretch() {
    if (tail_ != nullptr) return true;
    const std::uint64_t clear_end =
        std::min<std::uint64_t>(current_->end, pos_ + static_cast<std::uint64_t>(2 * WINDOW_SIZE - scan_pos_));
    if (clear_end <= pos_ + MAX_MATCH) return true;
    // A symbol that starts before limit advances at most MAX_MATCH
    // positions, all before clear_end.
    const std::uint64_t limit = clear_end - MAX_MATCH;
    const std::uint64_t start = current_->start;
    const std::uint8_t* const lengths = current_->lengths();
    const std::uint16_t* const distances = current_->distances();
    // The window byte at scan_pos - 1 for position pos is
    // window[pos - entry].
    const std::uint64_t entry = pos_;
    const std::uint8_t* const window = window_.data() + (scan_pos_ - 1);
    std::uint64_t pos = pos_;
    int found_len = found_len_;
    int found_distance = found_distance_;
    const auto take = [&] {
        const std::uint64_t i = pos - start;
        found_len = SearchResults::found_len(lengths[i]);
        found_distance = distances[i];
        const std::int64_t ahead = static_cast<std::int64_t>(parse_read_ - pos);
        if (found_len > ahead) found_len = static_cast<int>(ahead);
    };
    // The parse's own fields at pos, for whatever reads them next.
    const auto store = [&] {
        scan_pos_ += static_cast<int>(pos - pos_);
        bytes_ahead_ = static_cast<int>(parse_read_ - pos);
        pos_ = pos;
    };
    bool going = true;
    while (pos < limit) {
        const int held_len = found_len;
        const int held_distance = found_distance;
        ++pos;
        take();
        if (found_len > held_len || held_len < MIN_MATCH) {
            writer_.queue_symbol(window[pos - entry], 0);
        } else {
            writer_.queue_symbol(static_cast<std::uint16_t>(held_len + MATCH_SYMBOL_BASE),
                                 static_cast<std::uint16_t>(held_distance));
            pos += static_cast<std::uint64_t>(held_len - 1);
            take();
        }
        if (blocks_.pending() != nullptr) {
            store();
            going = hand_on_full_block();
            if (!going) break;
        }
    }
    store();
    found_len_ = found_len;
    found_distance_ = found_distance;
    return going;
}

// Compressor::compress's loop, over the chunks' results, with the blocks
// coded on a thread of their own.
std::uint16_t ParallelSearch::run() {
    writer_.hand_off_blocks(blocks_);
    std::copy(own_.text_window.begin(), own_.text_window.end(), window_.begin());
    current_ = &exact_chunk(0);
    const auto first_fill = static_cast<std::uint16_t>(std::min<std::uint64_t>(current_->input_size, FIRST_FILL_BYTES));
    std::memcpy(window_.data() + WINDOW_SIZE, current_->input, first_fill);
    parse_read_ = first_fill;
    counts_.original_size += first_fill;
    counts_.data_crc = crc_fold(counts_.data_crc, window_.data() + WINDOW_SIZE, first_fill);
    bytes_ahead_ = first_fill;
    ++marks_;

    if (current_->end == 0) enter_chunk_of(0);  // all of it is tail
    take_result();
    clamp_found_len();
    while (bytes_ahead_ > 0) {
        if (!parse_clear_stretch()) break;
        const int held_len = found_len_;
        const int held_distance = found_distance_;
        advance();
        clamp_found_len();
        if (found_len_ > held_len || held_len < MIN_MATCH) {
            writer_.queue_symbol(window_[static_cast<std::size_t>(scan_pos_ - 1)], 0);
        } else {
            writer_.queue_symbol(static_cast<std::uint16_t>(held_len + MATCH_SYMBOL_BASE),
                                 static_cast<std::uint16_t>(held_distance));
            pass(held_len - 1);
            clamp_found_len();
        }
        if (!hand_on_full_block()) break;
    }
    blocks_.finish(writer_.last_block());
    if (const ParsePoint* stop = blocks_.stop_point()) stop_at(*stop);
    counts_.packed_size = blocks_.counts().packed_size;
    counts_.incompressible = blocks_.counts().incompressible;

    std::copy(window_.begin(), window_.end(), own_.text_window.begin());
    own_.bytes_ahead = static_cast<std::int16_t>(bytes_ahead_);
    own_.window_moves = window_moves_;
    own_.scan_pos = static_cast<std::int16_t>(scan_pos_);
    own_.dirty_slots = WINDOW_SIZE;  // its tables hold anything: all cleared before the next member
    // The source stands where the one-thread loop's reads leave it.
    if (fseeko(source_, static_cast<off_t>(parse_read_), SEEK_SET) != 0) std::clearerr(source_);
    if (options_.stats != nullptr) {
        const std::lock_guard lock(mutex_);
        *options_.stats = stats_;
    }
    return first_fill;
}

}  // namespace

std::uint16_t compress_in_parallel(MatchFinder& finder, BlockWriter& writer, const MemberStreams& streams,
                                   unsigned threads, const ParallelOptions& options) {
    ParallelSearch search(finder, writer, streams, threads, options);
    return search.run();
}

}  // namespace jov
