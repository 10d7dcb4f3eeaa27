// The worker threads of the work pool (work_pool.h): each takes work from
// a queue its owner guards with one mutex, waits there while the queue is
// empty, and returns once the threads are stopped. The owner starts them
// one at a time as work comes (up to a most), and stops them before what
// they use goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace jov {

class WorkerThreads {
public:
    // mutex: the owner's, which guards its queue.
    WorkerThreads(std::mutex& mutex, std::size_t most) : mutex_(mutex), most_(most) { threads_.reserve(most); }
    ~WorkerThreads() { stop(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    std::size_t count() const { return threads_.size(); }
    bool full() const { return threads_.size() >= most_; }
    template <class Body>
    void start(Body body) {
        threads_.emplace_back(std::move(body));
    }

    // Called by a worker holding lock on the owner's mutex: waits until
    // has_work() holds or the threads are stopped; false once stopped.
    template <class HasWork>
    bool wait_for_work(std::unique_lock<std::mutex>& lock, HasWork has_work) {
        work_ready_.wait(lock, [&] { return stopping_ || has_work(); });
        return !stopping_;
    }
    void notify_one() { work_ready_.notify_one(); }
    void notify_all() { work_ready_.notify_all(); }

    // Stops the threads, each after the work it is doing, and joins them.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::mutex& mutex_;
    std::size_t most_;
    std::condition_variable work_ready_;
    bool stopping_ = false;  // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace jov
