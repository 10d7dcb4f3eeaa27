// The coding thread of one member's blocks: see block_pipeline.h.
//
// Blocks and jobs: the writer fills one block; one full block may wait in
// pending_ for its place; the rest are queued or being coded, or free.
// Nine blocks in all (the writer's own and eight here): the parse and the
// coder go at uneven paces (the parse waits for chunks, the coder is slower
// on literals), and a few blocks queued between them keep either from
// waiting on the other; with three, the parse of a 64 MiB member on eight
// threads waited about 0.2 s for the coder. A job, and the
// block it holds, is the parse's from take_job until submit or finish, then
// the coding thread's until it is free again (the stopping job is kept).
#include "lz/block_pipeline.h"

#include <utility>

namespace jov {

namespace {
constexpr std::size_t PIPELINE_BLOCKS = 8;
constexpr std::size_t PIPELINE_JOBS = PIPELINE_BLOCKS + 1;
}  // namespace

BlockPipeline::BlockPipeline(std::uint16_t buffer_size, PackedOutput& out, const MemberCounts& parse_counts,
                             const std::uint64_t& parse_marks, const std::function<void()>& mark,
                             const std::function<void()>& repaired)
    : parse_counts_(parse_counts), parse_marks_(parse_marks), mark_(mark), blocks_(PIPELINE_BLOCKS) {
    coder_.start(counts_, out, repaired);
    for (QueuedBlock& block : blocks_) {
        buffers_.push_back(std::make_unique<std::uint8_t[]>(buffer_size));
        block.symbols = buffers_.back().get();
        free_blocks_.push_back(&block);
    }
    for (std::size_t i = 0; i < PIPELINE_JOBS; ++i) {
        jobs_.push_back(std::make_unique<Job>());
        free_jobs_.push_back(jobs_.back().get());
    }
    thread_ = std::thread([this] { code(); });
}

BlockPipeline::~BlockPipeline() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

void BlockPipeline::rethrow_error() {
    if (error_) std::rethrow_exception(error_);
}

// A free job for block, and when empty is set a free block too, waiting
// until the coder is through with one; what the coder needs of the parse
// is read now.
BlockPipeline::Job& BlockPipeline::take_job(QueuedBlock& block, bool last, QueuedBlock** empty) {
    Job* job = nullptr;
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock,
                       [&] { return error_ || (!free_jobs_.empty() && (empty == nullptr || !free_blocks_.empty())); });
        rethrow_error();
        job = free_jobs_.back();
        free_jobs_.pop_back();
        if (empty != nullptr) {
            *empty = free_blocks_.back();
            free_blocks_.pop_back();
        }
    }
    job->block = &block;
    job->last = last;
    job->marks_before = parse_marks_;
    job->original_size = parse_counts_.original_size;
    return *job;
}

QueuedBlock& BlockPipeline::exchange(QueuedBlock& full) {
    QueuedBlock* empty = nullptr;
    pending_ = &take_job(full, false, &empty);
    empty->clear_freqs();
    return *empty;
}

bool BlockPipeline::submit() {
    Job* job = std::exchange(pending_, nullptr);
    bool stopped = false;
    {
        const std::lock_guard lock(mutex_);
        rethrow_error();
        queue_.push_back(job);
        stopped = stopped_;
    }
    queued_.notify_one();
    return !stopped;
}

void BlockPipeline::finish(QueuedBlock& last) {
    Job& job = take_job(last, true, nullptr);
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    queued_.notify_one();
    released_.wait(lock, [this] { return error_ || done_; });
    rethrow_error();
}

void BlockPipeline::mark_to(std::uint64_t marks) {
    for (; marks_made_ < marks; ++marks_made_) {
        if (mark_) mark_();
    }
}

// What the block writer does when job's block fills (or, for the last, at
// the member's end); once the cap stops the member in a block before the
// last, the marks of that block's last symbol follow, and the bytes
// buffered go out.
void BlockPipeline::code_job(Job& job) {
    mark_to(job.marks_before);
    counts_.original_size = job.original_size;
    if (job.last) {
        coder_.finish(*job.block);
        return;
    }
    coder_.code_block(*job.block);
    if (counts_.incompressible) {
        mark_to(job.point.marks);
        coder_.finish(*job.block);  // writes nothing more, hands on what is buffered
    }
}

void BlockPipeline::code() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        Job* job = queue_.front();
        queue_.pop_front();
        const bool dropped = stopped_;
        lock.unlock();
        try {
            if (!dropped) code_job(*job);
        } catch (...) {
            pass_error_on(lock, error_, released_);
            return;
        }
        lock.lock();
        if (!dropped && !job->last && counts_.incompressible) {
            stopped_ = true;
            stop_job_ = job;
        } else {
            free_blocks_.push_back(job->block);
            free_jobs_.push_back(job);
        }
        if (job->last) done_ = true;
        released_.notify_all();
    }
}

}  // namespace jov
