// The staging of a new archive for standard output: a write that needs the
// spill file in a TMPDIR that cannot hold one fails as a short write, with
// the stream's error set, and no byte beyond the caller's is read.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output_staging.h"
#include "test_util.h"

namespace {

// TMPDIR set for a scope and put back after.
class TmpdirScope {
public:
    explicit TmpdirScope(const std::string& value) {
        if (const char* setting = std::getenv("TMPDIR")) saved_ = setting;
        had_ = std::getenv("TMPDIR") != nullptr;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirScope() { had_ ? setenv("TMPDIR", saved_.c_str(), 1) : unsetenv("TMPDIR"); }
    TmpdirScope(const TmpdirScope&) = delete;
    TmpdirScope& operator=(const TmpdirScope&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// n bytes that end where an unreadable page begins: a read past their end
// faults.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t n) : n_(n) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        length_ = (n + page - 1) / page * page + page;
        void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(map, MAP_FAILED);
        base_ = static_cast<char*>(map);
        EXPECT_EQ(mprotect(base_ + length_ - page, page, PROT_NONE), 0);
        std::memset(data(), 'x', n);
    }
    ~GuardedBytes() { munmap(base_, length_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    char* data() { return base_ + length_ - static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) - n_; }

private:
    std::size_t n_;
    std::size_t length_;
    char* base_ = nullptr;
};

TEST(OutputStaging, FailedSpillIsAShortWriteThatReadsNoFurther) {
    jov_test::ScratchDir dir;
    const TmpdirScope tmpdir((dir.path() / "no-such-dir").string());
    jov::OutputStaging staging;
    std::FILE* stream = staging.open_stream();
    ASSERT_NE(stream, nullptr);
    // Staged in memory: all but one buffer and a few bytes of what memory
    // holds.
    const std::string staged((1u << 20) - BUFSIZ - 10, 's');
    ASSERT_EQ(std::fwrite(staged.data(), 1, staged.size(), stream), staged.size());
    ASSERT_EQ(std::fflush(stream), 0);
    // One buffer that still fits, then whole buffers in one write, which
    // needs the spill file, and one byte more: the last of its mapped page.
    const std::size_t n = 3 * BUFSIZ + 1;
    GuardedBytes bytes(n);
    EXPECT_LT(std::fwrite(bytes.data(), 1, n, stream), n);
    EXPECT_TRUE(std::ferror(stream));
    std::fclose(stream);
}

}  // namespace
