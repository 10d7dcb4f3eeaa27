// A file rewritten in place by a thread of its own while something reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "test_util.h"

namespace jov_test {

// Until it is stopped, rewrites PIECE_BYTES at offset first (below
// PIECE_STRIDE - PIECE_BYTES) in every PIECE_STRIDE bytes of the file's
// first size bytes, pass after pass: random bytes on even passes and text
// (from the text given, at least PIECE_STRIDE bytes) on odd ones, pausing
// `pause` between pieces. The pieces stay in the same places, so at most a
// sixteenth of the file is random at any time: a file that packs to well
// under its size stays one that is packed, not stored. A failed write is
// a failure of the test.
class FileRewriter {
public:
    static constexpr std::size_t PIECE_BYTES = 4096;
    static constexpr std::size_t PIECE_STRIDE = 65536;

    FileRewriter(const fs::path& file, std::size_t size, std::size_t first, const std::string& text,
                 std::chrono::microseconds pause = {});
    ~FileRewriter();  // stops
    FileRewriter(const FileRewriter&) = delete;
    FileRewriter& operator=(const FileRewriter&) = delete;

    // Stops after the piece under way.
    void stop();

private:
    void run(std::size_t size, std::size_t first, const std::string& text, std::chrono::microseconds pause);

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace jov_test
