// Members packed side by side on worker threads, and the steps that write
// a member's text, which the packer and the adding path share.
//
// Workers pack members into memory, each with a Compressor of its own; the
// run's thread writes them in order, each when its turn comes, so the text,
// the messages and the archive come out exactly as when one thread packs
// them one after the other. What carries from one member to the next is
// reproduced where a worker starts:
//   - the window image (see Compressor): each member is packed from the
//     image the members before it leave, predicted from their sizes and
//     last bytes when it is handed out, and checked when it is written
//     against what they really left (a member that turned out
//     incompressible can stop reading early; a file can change while it is
//     read). A member packed from another image is packed again from the
//     right one, and so is every later one whose image changes with it;
//   - the symbol buffer's size, which the first member fixes;
//   - the header image and the text's shift and column, which only the
//     run's thread touches, in member order.
// Memory stays bounded: at most MAX_PENDING_PER_THREAD members per thread
// wait, holding at most PENDING_BUDGET bytes of files between them, and a
// member larger than LARGE_MEMBER is packed by the run's thread straight
// into the archive once every member before it is written, while nothing
// waits behind it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "jov/driver.h"
#include "jov/lz.h"

namespace jov {

// ---- Writing a member's text, step by step ----

// Where a member's text begins in the archive being written.
struct TextPlace {
    off_t position;
    std::int8_t column;
};
TextPlace save_place(const TextStream& out);
void restore_place(TextStream& out, const TextPlace& place);

// "Adding <name> " or, skipping the old member's data, "Replacing <name> ".
void announce_member(Run& run, bool replacing);
// The ratio that ends a member's line.
void report_ratio(std::uint32_t text_length, std::uint32_t original_size);

// Writes the provisional header of the member that run.header names;
// returns where it begins. The data follows it.
TextPlace begin_member(Run& run);
// Makes the member a stored one whose data begins at data_place, over any
// packed text written from there.
void begin_stored_data(Run& run, const TextPlace& data_place);
// Copies source to the archive as stored data, counting it in run.counts.
void store_member(Run& run, std::FILE* source);
// Writes the final header over the provisional one at header_place, with
// the sizes and CRC of run.counts, and the member's line end; returns the
// length of the member's text.
std::uint32_t end_member(Run& run, const TextPlace& header_place);

// ---- The packer ----

// The threads a run packs with: JOV_THREADS when it is a number from 1 up
// (at most 256), else the online processors. 1 means the single-threaded
// path.
unsigned packing_threads();

class MemberPacker {
public:
    static constexpr std::size_t MAX_PENDING_PER_THREAD = 4;
    static constexpr std::uint64_t PENDING_BUDGET = 64u << 20;
    static constexpr std::uint32_t LARGE_MEMBER = 16u << 20;

    MemberPacker(Run& run, unsigned threads);
    ~MemberPacker();
    MemberPacker(const MemberPacker&) = delete;
    MemberPacker& operator=(const MemberPacker&) = delete;

    // Adds the regular file source (at its start) of size bytes as member
    // name: handed to a worker, and written when its turn comes.
    void add(const std::string& name, FileHandle source, std::uint32_t size);
    // Writes every member handed out so far: before anything else goes to
    // the archive or to the error stream.
    void write_all();

private:
    struct Job;
    void work();
    void write_front();
    void write_here(Job& job);
    void write_large(const std::string& name, FileHandle source);
    Compressor& run_compressor();
    void predict_pending();

    Run& run_;
    std::vector<std::uint8_t> actual_window_;     // what the members written so far left
    std::vector<std::uint8_t> predicted_window_;  // what the members handed out will leave
    std::uint16_t symbol_buffer_size_ = 0;        // fixed by the first member written
    std::deque<std::shared_ptr<Job>> pending_;    // handed out, not yet written, in member order
    std::uint64_t pending_bytes_ = 0;
    std::size_t max_pending_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> queue_;  // to be packed, the first in front
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace jov
