// The in-order work pool under the packer and the reader: jobs come back
// in the order they were submitted, done; a front job no worker has begun
// is done on the owner's thread; a job done on a wrong guess interrupts
// the owner until it revises the rest; a job whose input changed while it
// ran is run again; drop_all forgets the rest; the budget of jobs and
// bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "parallel/work_pool.h"

namespace {

struct Tools {
    std::thread::id thread = std::this_thread::get_id();
    int runs = 0;
};

// A job whose result is a function of its input, done by some thread.
struct Job {
    jov::WorkSlot slot;
    int input = 0;           // set by the owner (under the pool's mutex once submitted)
    int started_from = 0;    // set by start()
    int result = 0;          // set by run()
    int runs = 0;            // set by run()
    std::thread::id ran_on;  // set by run()
    bool holds_from_any_input = false;
    bool wrong_guess = false;               // what finished() says
    std::promise<void>* started = nullptr;  // told when run() begins, once
    std::shared_future<void> release;       // run() waits for it when valid

    void start() { started_from = input; }
    void run(Tools& tools) {
        if (started != nullptr) {
            started->set_value();
            started = nullptr;
        }
        if (release.valid()) release.wait();
        result = started_from * 3 + 1;
        ++runs;
        ++tools.runs;
        ran_on = tools.thread;
    }
    bool run_again() const { return !holds_from_any_input; }
    bool finished() const { return wrong_guess; }
};

using Pool = jov::WorkPool<Job, Tools>;

// Holds a job in its run until let go, and tells when the run has begun.
struct Hold {
    std::promise<void> started;
    std::promise<void> release;
    explicit Hold(Job& job) {
        job.started = &started;
        job.release = release.get_future().share();
    }
    void wait_begun() { started.get_future().wait(); }
    void let_go() { release.set_value(); }
};

std::shared_ptr<Job> job_of(int input) {
    auto job = std::make_shared<Job>();
    job->input = input;
    return job;
}

TEST(WorkPool, JobsComeBackInOrderDoneOnAnyThreadCount) {
    for (const unsigned threads : {1u, 2u, 8u}) {
        Pool pool({threads, 1000, 1u << 20, 1});
        Tools own;
        for (int i = 0; i < 300; ++i) pool.submit(job_of(i), 1, 1);
        for (int i = 0; i < 300; ++i) {
            const std::shared_ptr<Job> job = pool.take_front([&own]() -> Tools& { return own; });
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->input, i) << threads << " threads";
            EXPECT_EQ(job->result, 3 * i + 1);
            EXPECT_EQ(job->runs, 1);
            EXPECT_EQ(job->slot.state, jov::WorkSlot::State::done);
        }
        EXPECT_TRUE(pool.empty());
    }
}

TEST(WorkPool, FrontThatNoWorkerHasBegunIsDoneOnTheOwnersThread) {
    // So little work waits that no worker starts.
    Pool pool({4, 16, 1u << 20, 1000});
    Tools own;
    pool.submit(job_of(5), 10, 10);
    auto done = std::make_shared<Job>();
    done->result = 99;
    pool.append_done(done, 0);
    const std::shared_ptr<Job> job = pool.take_front([&own]() -> Tools& { return own; });
    EXPECT_EQ(job->result, 16);
    EXPECT_EQ(job->ran_on, std::this_thread::get_id());
    EXPECT_EQ(own.runs, 1);
    // One appended done is taken as it is.
    EXPECT_EQ(pool.take_front([&own]() -> Tools& { return own; })->result, 99);
    EXPECT_EQ(own.runs, 1);
}

TEST(WorkPool, WrongGuessInterruptsTheOwnerUntilItRevises) {
    Pool pool({1, 16, 1u << 20, 1});
    Tools own;
    const auto first = job_of(1);
    first->wrong_guess = true;
    Hold hold(*first);
    const auto second = job_of(2);
    const auto third = job_of(3);
    third->holds_from_any_input = true;
    pool.submit(first, 1, 1);
    pool.submit(second, 1, 1);
    pool.submit(third, 1, 1);
    hold.wait_begun();  // the worker has begun the first
    hold.let_go();
    std::shared_ptr<Job> taken;
    int interrupted = 0;
    while ((taken = pool.take_front([&own]() -> Tools& { return own; })) == nullptr) {
        ++interrupted;
        // The two behind it are done with input 2 and 3 by now or later;
        // both get another input.
        pool.revise([](Job& job) {
            if (job.input == 1) return false;
            job.input += 10;
            return true;
        });
    }
    EXPECT_EQ(taken, first);
    EXPECT_EQ(interrupted, 1);
    EXPECT_EQ(pool.take_front([&own]() -> Tools& { return own; }), second);
    EXPECT_EQ(second->result, 3 * 12 + 1);  // run again from its new input, or first begun from it
    const auto last = pool.take_front([&own]() -> Tools& { return own; });
    EXPECT_EQ(last, third);
    // It holds from any input: its result stands from whichever it began with.
    EXPECT_EQ(third->runs, 1);
    EXPECT_TRUE(third->result == 3 * 3 + 1 || third->result == 3 * 13 + 1);
}

TEST(WorkPool, JobWhoseInputChangedWhileItRanIsRunAgain) {
    Pool pool({1, 16, 1u << 20, 1});
    Tools own;
    const auto job = job_of(4);
    Hold hold(*job);
    pool.submit(job, 1, 1);
    hold.wait_begun();  // a worker runs it, from input 4
    pool.revise([](Job& pending) {
        pending.input = 7;
        return true;
    });
    hold.let_go();
    const std::shared_ptr<Job> taken = pool.take_front([&own]() -> Tools& { return own; });
    EXPECT_EQ(taken->runs, 2);
    EXPECT_EQ(taken->result, 3 * 7 + 1);
    EXPECT_NE(taken->ran_on, std::this_thread::get_id());
}

TEST(WorkPool, DropAllForgetsThePendingJobs) {
    Pool pool({2, 16, 1u << 20, 1});
    Tools own;
    for (int i = 0; i < 10; ++i) pool.submit(job_of(i), 100, 1);
    EXPECT_FALSE(pool.has_room(1u << 20));
    pool.drop_all();
    EXPECT_TRUE(pool.empty());
    EXPECT_TRUE(pool.has_room(1u << 20));
    pool.submit(job_of(42), 1, 1);
    EXPECT_EQ(pool.take_front([&own]() -> Tools& { return own; })->input, 42);
    EXPECT_TRUE(pool.empty());
}

TEST(WorkPool, BudgetOfJobsAndBytes) {
    struct Case {
        std::vector<std::uint64_t> pending;  // bytes of each job pending
        std::uint64_t more;
        bool room;
    };
    // At most 3 jobs, 100 bytes.
    const Case cases[] = {
        {{}, 1000, true},          // one job always fits
        {{60}, 40, true},          // up to the budget
        {{60}, 41, false},         // past it
        {{10, 10}, 10, true},      // the third job
        {{10, 10, 10}, 0, false},  // a fourth
        {{100}, 0, true},          // nothing more at the budget
        {{100}, 1, false},
    };
    for (const Case& c : cases) {
        Pool pool({1, 3, 100, 1u << 30});  // no worker starts
        for (const std::uint64_t bytes : c.pending) pool.append_done(job_of(0), bytes);
        EXPECT_EQ(pool.has_room(c.more), c.room) << c.pending.size() << " pending, " << c.more << " more";
    }
    // Taking a job gives its bytes back.
    Pool pool({1, 3, 100, 1u << 30});
    Tools own;
    pool.append_done(job_of(0), 80);
    pool.append_done(job_of(0), 20);
    EXPECT_FALSE(pool.has_room(1));
    pool.take_front([&own]() -> Tools& { return own; });
    EXPECT_TRUE(pool.has_room(80));
    EXPECT_FALSE(pool.has_room(81));
}

TEST(WorkPool, WorkersStartAsWorkWaits) {
    // Work of 1 per job and 1 worth a worker: a single job's run starts a
    // worker, which does it when the owner waits long enough for it.
    Pool pool({2, 16, 1u << 20, 1});
    Tools own;
    const auto job = job_of(1);
    Hold hold(*job);
    hold.let_go();
    pool.submit(job, 1, 1);
    hold.wait_begun();
    EXPECT_EQ(pool.take_front([&own]() -> Tools& { return own; }), job);
    EXPECT_NE(job->ran_on, std::this_thread::get_id());
    EXPECT_EQ(own.runs, 0);
}

}  // namespace
