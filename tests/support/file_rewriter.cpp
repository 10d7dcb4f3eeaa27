/*
 * Overwrites pieces of a file from a second thread until told to stop. The constructor opens the
 * file and checks the layout before it starts the thread; run then makes its passes, looking at
 * stopping_ before each piece, and stop ends it.
 */
#include "file_rewriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace jov_test {

FileRewriter::FileRewriter(const fs::path& file, std::size_t size, std::size_t first, const std::string& text,
                           std::chrono::microseconds pause)
    : fd_(open(file.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
    if (first + PIECE_BYTES > PIECE_STRIDE || text.size() < PIECE_STRIDE) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        close(fd_);
        throw std::invalid_argument("pieces out of their places");
    }
    thread_ = std::thread([this, size, first, text, pause] { run(size, first, text, pause); });
}

FileRewriter::~FileRewriter() { stop(); }

void FileRewriter::stop() {
    stopping_ = true;
    // The thread must have ended before the descriptor it writes to is closed. A second call finds
    // nothing to join and fd_ at -1.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void FileRewriter::run(std::size_t size, std::size_t first, const std::string& text, std::chrono::microseconds pause) {
    std::uint32_t seed = static_cast<std::uint32_t>(first) + 1;
    for (unsigned pass = 0; !stopping_; ++pass) {
        // On pass 1, the piece at 3 * PIECE_STRIDE takes its text from 3 * 977 + 1 = 2932. The
        // constructor's check on the text length keeps the modulus above zero.
        for (std::size_t at = first; at + PIECE_BYTES <= size && !stopping_; at += PIECE_STRIDE) {
            // Text from another place than the piece's own, so that it changes too.
            const std::string piece =
                pass % 2 == 0
                    ? random_bytes(PIECE_BYTES, ++seed)
                    : text.substr((at / PIECE_STRIDE * 977 + pass) % (text.size() - PIECE_BYTES), PIECE_BYTES);
            if (pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(piece.size())) {
                ADD_FAILURE() << "the rewriting of a piece at " << at << " failed";
                return;
            }
            if (pause.count() != 0) std::this_thread::sleep_for(pause);
        }
    }
}

}  // namespace jov_test
