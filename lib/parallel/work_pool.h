// An in-order work pool, under the packer and the reader: the owner's
// thread submits jobs in the order their results are used, worker threads
// do them side by side, and the owner takes them back in that same order,
// each when its turn comes. What the pool guarantees is the order and the
// hand-over (a job taken is done, and everything its doing wrote is seen
// by the owner); what makes a pipeline's output exact is the pipeline's.
//
// A job's turn: the owner takes the front job. When a worker has begun it,
// the owner waits for it; when none has, the owner does it itself, at once,
// on its own thread. Both ways were timed on the trees of bench/tree.sh
// (a, t and x on 2 and 8 threads, each binary in turn in every round):
// packing came out the same either way, and reading members that are few
// or small was 5 to 7% faster doing the front job here, where waiting has
// the owner idle until a worker wakes. A front job that no worker has begun
// means every worker is busy with the jobs behind it or has not woken yet,
// and the owner's thread has nothing else to do.
//
// What follows the front may turn out to be built on a wrong guess: a job,
// once done, may say so (Job::finished), which interrupts the owner's wait
// so that it can revise the jobs pending (revise: each whose input changed
// is done again, in order, unless it says its result holds from any input),
// or drop them all (drop_all).
//
// Memory stays bounded by one budget: at most most_pending jobs wait to be
// taken, holding at most budget bytes between them (their own count of
// bytes, given at submit), though one job always fits. Workers start one
// at a time, as work waits for them: another starts while the work that no
// worker has begun comes to worker_work for each worker there would be, in
// the pipeline's own measure of work, up to threads of them.
//
// The pool calls these of a Job: start() when it is begun, run(tools) to
// do it (on a worker with the worker's own Tools, or on the owner's thread
// with the owner's), run_again() when its input changed while it ran
// (whether it is run once more), finished() when it is done (whether what
// follows it was built on a wrong guess). All but run() are called under
// the pool's mutex; run() is called without it, and only one thread runs
// a job at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "parallel/worker_threads.h"

namespace jov {

// The pool's bookkeeping in each job. state, again and dropped are set and
// read under the pool's mutex; work and bytes are set by the owner's thread
// before the job is submitted, and read by it or under the mutex.
struct WorkSlot {
    enum class State { queued, running, done };
    State state = State::done;
    bool again = false;       // its input changed while it ran
    bool dropped = false;     // no longer pending: its result is not used
    std::uint64_t work = 0;   // its share of the work waiting for workers
    std::uint64_t bytes = 0;  // its share of the memory budget
};

template <class Job, class Tools>
class WorkPool {
public:
    struct Limits {
        unsigned threads;           // workers, at most
        std::size_t most_pending;   // jobs waiting to be taken, at most
        std::uint64_t budget;       // their bytes, at most
        std::uint64_t worker_work;  // work waiting that is worth one more worker
    };

    explicit WorkPool(const Limits& limits) : limits_(limits), workers_(mutex_, limits.threads) {}
    ~WorkPool() { workers_.stop(); }
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // The rest is for the owner's thread alone.

    unsigned threads() const { return limits_.threads; }
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    Job& front() const { return *pending_.front(); }
    // Whether a job of bytes more fits the budget now.
    bool has_room(std::uint64_t bytes) const {
        return pending_.empty() || (pending_.size() < limits_.most_pending && pending_bytes_ + bytes <= limits_.budget);
    }

    // Adds job after those pending, for the workers: work is its share of
    // the work, bytes its share of the budget.
    void submit(std::shared_ptr<Job> job, std::uint64_t bytes, std::uint64_t work) {
        job->slot.bytes = bytes;
        job->slot.work = work;
        bool start_worker;
        {
            const std::lock_guard lock(mutex_);
            job->slot.state = WorkSlot::State::queued;
            queue_.push_back(job);
            queued_work_ += work;
            start_worker = !workers_.full() && queued_work_ >= limits_.worker_work * (workers_.count() + 1);
        }
        pending_bytes_ += bytes;
        pending_.push_back(std::move(job));
        if (start_worker) workers_.start([this] { work_loop(); });
        workers_.notify_one();
    }

    // Adds job after those pending, for no worker: one done already, or
    // one the owner does when it takes it.
    void append_done(std::shared_ptr<Job> job, std::uint64_t bytes) {
        job->slot.bytes = bytes;
        job->slot.work = 0;
        pending_bytes_ += bytes;
        pending_.push_back(std::move(job));
    }

    // Takes the front job once it is done, doing it here with tools_for()
    // when no worker has begun it. Null, leaving it in front, when a job
    // done meanwhile said that what follows it was built on a wrong guess:
    // the owner revises the pending jobs and takes it again.
    template <class ToolsFor>
    std::shared_ptr<Job> take_front(ToolsFor tools_for) {
        const std::shared_ptr<Job> job = pending_.front();
        {
            std::unique_lock lock(mutex_);
            job_done_.wait(lock, [this, &job] { return misguessed_ || job->slot.state != WorkSlot::State::running; });
            if (misguessed_) return nullptr;
            if (job->slot.state == WorkSlot::State::queued) {
                queue_.erase(std::find(queue_.begin(), queue_.end(), job));
                begin(*job);
                lock.unlock();
                job->run(tools_for());
                lock.lock();
                end(*job);
            }
        }
        pending_.pop_front();
        pending_bytes_ -= job->slot.bytes;
        return job;
    }

    // Offers every pending job, in order, to changed(job), which tells
    // whether its input changed (and changes it), under the pool's mutex:
    // one running is run again when it is done, one done is queued again,
    // in order ahead of the rest, unless its run_again() says its result
    // holds. Clears the wrong guess take_front was interrupted for.
    template <class Changed>
    void revise(Changed changed) {
        {
            const std::lock_guard lock(mutex_);
            misguessed_ = false;
            auto requeue_at = queue_.begin();
            for (const std::shared_ptr<Job>& job : pending_) {
                if (!changed(*job)) continue;
                if (job->slot.state == WorkSlot::State::running) {
                    job->slot.again = true;
                } else if (job->slot.state == WorkSlot::State::done && job->run_again()) {
                    job->slot.state = WorkSlot::State::queued;
                    queued_work_ += job->slot.work;
                    requeue_at = queue_.insert(requeue_at, job) + 1;
                }
            }
        }
        workers_.notify_all();
    }

    // Drops every pending job; those running end unused.
    void drop_all() {
        {
            const std::lock_guard lock(mutex_);
            for (const std::shared_ptr<Job>& job : pending_) job->slot.dropped = true;
            queue_.clear();
            queued_work_ = 0;
            misguessed_ = false;
        }
        pending_.clear();
        pending_bytes_ = 0;
    }

private:
    // Under the mutex: job leaves the queue to be run.
    void begin(Job& job) {
        queued_work_ -= job.slot.work;
        job.slot.state = WorkSlot::State::running;
        job.slot.again = false;
        job.start();
    }
    // Under the mutex: job has run; it is done, or queued again in front.
    void end(Job& job, const std::shared_ptr<Job>* requeue = nullptr) {
        if (requeue != nullptr && job.slot.again && !job.slot.dropped && job.run_again()) {
            job.slot.state = WorkSlot::State::queued;
            queued_work_ += job.slot.work;
            queue_.push_front(*requeue);
            return;
        }
        job.slot.state = WorkSlot::State::done;
        if (job.finished() && !job.slot.dropped) misguessed_ = true;
        job_done_.notify_all();
    }

    void work_loop() {
        const auto tools = std::make_unique<Tools>();
        std::unique_lock lock(mutex_);
        while (workers_.wait_for_work(lock, [this] { return !queue_.empty(); })) {
            const std::shared_ptr<Job> job = queue_.front();
            queue_.pop_front();
            begin(*job);
            lock.unlock();
            job->run(*tools);
            lock.lock();
            end(*job, &job);
        }
    }

    const Limits limits_;
    // The owner's thread's alone.
    std::deque<std::shared_ptr<Job>> pending_;  // submitted, not yet taken, in order
    std::uint64_t pending_bytes_ = 0;

    std::mutex mutex_;
    std::condition_variable job_done_;
    // Guarded by mutex_.
    std::deque<std::shared_ptr<Job>> queue_;  // pending, no worker has begun them, the first in front
    std::uint64_t queued_work_ = 0;           // their work
    bool misguessed_ = false;                 // a job done said what follows it was built on a wrong guess
    WorkerThreads workers_;                   // last: stopped before the rest goes
};

}  // namespace jov
