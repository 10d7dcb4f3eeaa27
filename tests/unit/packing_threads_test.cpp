// How many threads a run packs and reads with: JOV_THREADS, which the
// program reads, else the processors the process may run on, no more than
// its cgroup's CPU quota, which the library counts.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "parallel/member_packer.h"
#include "threads.h"
#include "test_util.h"

namespace {

TEST(PackingThreads, UnifiedCgroupIsTheLineOfHierarchyZero) {
    struct Case {
        const char* text;
        const char* cgroup;
    };
    const Case cases[] = {
        {"0::/\n", "/"},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", "/user.slice/user-1000.slice/session-2.scope"},
        {"12:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n0::/docker/abc\n", "/docker/abc"},
        {"0::/last/line/without/end", "/last/line/without/end"},
        {"4:memory:/limited\n1:cpu:/v1-only\n", ""},  // no unified hierarchy
        {"10::/not-zero\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(jov::unified_cgroup(c.text), c.cgroup) << c.text;
}

TEST(PackingThreads, QuotaIsRoundedUpToWholeCpus) {
    struct Case {
        const char* text;
        unsigned cpus;
    };
    const Case cases[] = {
        {"max 100000\n", 0},      {"max\n", 0},
        {"100000 100000\n", 1},   {"150000 100000\n", 2},
        {"200000 100000\n", 2},   {"200001 100000\n", 3},
        {"50000 100000\n", 1},                                  // half a CPU still runs one thread
        {"1000 100000", 1},       {"99999999999 1000\n", 256},  // at most as many as a run ever starts
        {"100000 0\n", 0},        {"100000\n", 0},
        {"100000 100000 7\n", 0}, {"-5 100000\n", 0},
        {"fast 100000\n", 0},     {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(jov::quota_cpus(c.text), c.cpus) << c.text;
}

TEST(PackingThreads, UsableCpusAreTheAffinityWithinTheQuota) {
    struct Case {
        unsigned affinity;
        unsigned quota;
        long online;
        unsigned cpus;
    };
    const Case cases[] = {
        {2, 0, 15, 2},                                                         // taskset -c 4,5 on a machine of 15
        {15, 0, 15, 15}, {8, 3, 15, 3}, {2, 8, 15, 2},        {0, 0, 12, 12},  // no mask: the online processors
        {0, 4, 12, 4},   {0, 0, -1, 1}, {1000, 0, 1000, 256}, {1, 0, 64, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jov::usable_cpus(c.affinity, c.quota, c.online), c.cpus)
            << c.affinity << " " << c.quota << " " << c.online;
    }
}

// The calling thread's affinity mask, set for a scope and put back after;
// JOV_THREADS is unset meanwhile.
class AffinityScope {
public:
    explicit AffinityScope(const std::vector<int>& cpus) {
        if (const char* setting = std::getenv("JOV_THREADS")) saved_threads_ = setting;
        unsetenv("JOV_THREADS");
        CPU_ZERO(&saved_);
        EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    }
    ~AffinityScope() {
        sched_setaffinity(0, sizeof saved_, &saved_);
        if (!saved_threads_.empty()) setenv("JOV_THREADS", saved_threads_.c_str(), 1);
    }
    AffinityScope(const AffinityScope&) = delete;
    AffinityScope& operator=(const AffinityScope&) = delete;

private:
    cpu_set_t saved_;
    std::string saved_threads_;
};

TEST(PackingThreads, FollowTheAffinityMask) {
    const std::vector<int> cpus = jov_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    unsigned all;
    {
        const AffinityScope scope(cpus);
        all = jov::program_threads();
        EXPECT_EQ(jov::usable_threads(), all);
    }
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, static_cast<unsigned>(cpus.size()));
    {
        const AffinityScope scope({cpus.back()});
        EXPECT_EQ(jov::program_threads(), 1u);
        // JOV_THREADS still decides when it is set; the library's count
        // does not read it.
        setenv("JOV_THREADS", "3", 1);
        EXPECT_EQ(jov::program_threads(), 3u);
        EXPECT_EQ(jov::usable_threads(), 1u);
    }
    if (cpus.size() >= 2) {
        const AffinityScope scope({cpus[0], cpus[1]});
        EXPECT_EQ(jov::program_threads(), std::min(2u, all));
    }
}

// JOV_THREADS counts when it is a whole number from 1 up, capped at 256;
// anything else leaves the count to the processors.
TEST(PackingThreads, SettingIsAWholeNumberFromOne) {
    const std::vector<int> cpus = jov_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const AffinityScope scope({cpus.back()});  // one processor: the fallback is 1
    struct Case {
        const char* setting;
        unsigned threads;
    };
    const Case cases[] = {
        {"1", 1}, {"2", 2}, {"17", 17}, {"256", 256}, {"257", 256}, {"99999999999999999999", 256},
        {"", 1},  {"0", 1}, {"x", 1},   {"4x", 1},
    };
    for (const Case& c : cases) {
        setenv("JOV_THREADS", c.setting, 1);
        EXPECT_EQ(jov::program_threads(), c.threads) << '"' << c.setting << '"';
    }
}

}  // namespace
