// The blocks of one member coded on a thread of their own while the parse
// goes on queueing the next ones (the block writer's hand-off mode): the
// same packed bytes, counts, marks and repair steps, in the same order, as
// the block writer coding each block itself when it fills.
//
// What the coding needs of the parse is known when a block fills: the
// bytes read so far (the packed-size cap compares the packed bytes with
// them) and the marks so far (the marks before a block's repair steps).
// The one thing the parse cannot know then is whether the cap stops the
// member in that block's flush, which would have ended the parse right
// after the advances of the symbol that filled it. So the parse goes on,
// and hands each full block on only after those advances, with the place
// where it stood then (ParsePoint). When the cap stops the member in a
// block before the last, the coder keeps that block's place, and the parse
// ends there instead: the state it leaves is the place's, and later blocks
// are dropped unwritten, with their marks.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "format/format.h"
#include "huffman/huffman.h"
#include "lz/lz.h"

namespace jov {

// For a thread of a pipeline whose work threw, in its handler: keeps the
// exception in error, under lock (taken again here), for the threads that
// wait on waiting to throw.
inline void pass_error_on(std::unique_lock<std::mutex>& lock, std::exception_ptr& error,
                          std::condition_variable& waiting) {
    lock.lock();
    error = std::current_exception();
    waiting.notify_all();
}

// Where the parse stood after the advances of a block's last symbol: what
// the one-thread loop leaves when the cap stops it in that block's flush.
struct ParsePoint {
    std::array<std::uint8_t, TEXT_WINDOW_BYTES> window;
    int scan_pos = 0;
    int bytes_ahead = 0;
    std::uint32_t window_moves = 0;
    std::uint64_t bytes_read = 0;  // by the one-thread loop's reads
    std::uint32_t original_size = 0;
    std::uint16_t data_crc = 0;
    std::uint64_t marks = 0;  // marks made by then, from the member's first
};

class BlockPipeline final : public BlockHandoff {
public:
    // Blocks of buffer_size bytes (the writer's symbol_buffer_size()), coded
    // into out. The parse's counts and marks (made so far) are read when a
    // block fills; the coding thread calls mark and repaired, in order.
    BlockPipeline(std::uint16_t buffer_size, PackedOutput& out, const MemberCounts& parse_counts,
                  const std::uint64_t& parse_marks, const std::function<void()>& mark,
                  const std::function<void()>& repaired);
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // The writer's full block, kept until the parse has made the advances of
    // its last symbol; an empty block comes back. Waits while all blocks are
    // queued.
    QueuedBlock& exchange(QueuedBlock& full) override;
    // The place of the block that filled, to be filled in after those
    // advances, before submit(); nullptr when no block has filled since.
    ParsePoint* pending() { return pending_ == nullptr ? nullptr : &pending_->point; }
    // Queues the pending block for coding. False once the cap has stopped
    // the member in a block before: the parse ends.
    bool submit();
    // Codes last, the member's last block, after the blocks queued (unless
    // the cap stopped the member before), and waits for all of them. Then
    // stop_point() tells where the parse ended when the cap stopped it in a
    // block before the last (else nullptr), and counts() holds the packed
    // size and incompressible.
    void finish(QueuedBlock& last);
    const ParsePoint* stop_point() const { return stop_job_ == nullptr ? nullptr : &stop_job_->point; }
    const MemberCounts& counts() const { return counts_; }

private:
    struct Job {
        QueuedBlock* block = nullptr;
        bool last = false;
        std::uint64_t marks_before = 0;  // marks made when the block filled
        std::uint32_t original_size = 0;
        ParsePoint point;
    };
    Job& take_job(QueuedBlock& block, bool last, QueuedBlock** empty);
    void code();
    void code_job(Job& job);
    void mark_to(std::uint64_t marks);
    void rethrow_error();

    const MemberCounts& parse_counts_;
    const std::uint64_t& parse_marks_;
    const std::function<void()>& mark_;

    // The coding thread's alone (its counts read by the parse after finish).
    BlockCoder coder_;
    MemberCounts counts_;
    std::uint64_t marks_made_ = 0;

    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
    std::vector<QueuedBlock> blocks_;
    std::vector<std::unique_ptr<Job>> jobs_;
    Job* pending_ = nullptr;  // the parse's

    std::mutex mutex_;
    std::condition_variable queued_;    // a job queued, or closing
    std::condition_variable released_;  // a job done, or an error
    std::vector<QueuedBlock*> free_blocks_;
    std::vector<Job*> free_jobs_;
    std::deque<Job*> queue_;
    Job* stop_job_ = nullptr;  // the block the cap stopped the member in, before the last
    bool stopped_ = false;
    bool done_ = false;     // the last job is through
    bool closing_ = false;  // the coding thread is to end
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace jov
