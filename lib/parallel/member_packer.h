// Members packed side by side on worker threads, and the steps that write
// a member's text, which the packer and the adding path share.
//
// Workers pack members into memory, each with a Compressor of its own (a
// member that turns out incompressible as the text of its stored data,
// which depends on nothing before it but the column, which the run's
// thread fills in with the line ends); the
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
//     right one, and so is every later one whose image changes with it,
//     except those packed alone (Compressor::packed_alone), which no
//     image changes;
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
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "parallel/worker_threads.h"
#include "archive/archive.h"
#include "lz/lz.h"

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
// Announces the member that run.header names, writes it from source with
// its marks shown as they come, and ends its line with the ratio: a member
// packed on the run's own thread.
void write_member_here(Run& run, std::FILE* source, bool replacing);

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
// (at most 256), else the processors the process may use: those of its
// affinity mask, or fewer when its cgroup's CPU quota (cpu.max of the
// unified hierarchy, of its own cgroup or an ancestor's) allows fewer.
// 1 means the single-threaded path.
unsigned packing_threads();

// The parts of that count, each from the text or number it is read from.
// The cgroup of the unified hierarchy in the text of /proc/self/cgroup
// (its "0::" line), such as "/user.slice/a.scope"; empty when there is none.
std::string unified_cgroup(std::string_view proc_cgroup);
// The CPUs that the text of a cpu.max file ("QUOTA PERIOD", or "max PERIOD"
// for no quota) allows: QUOTA / PERIOD rounded up, at least 1; 0 for no
// quota, or text that is not such a pair.
unsigned quota_cpus(std::string_view cpu_max);
// The processors to use: those of the affinity mask (0 when it could not be
// read: then the online processors), no more than a quota of quota CPUs
// (0 for none), at least 1 and at most 256.
unsigned usable_cpus(unsigned affinity, unsigned quota, long online);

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

    // For r, whose members are handed out ahead of their turn and written
    // only when the member loop reaches them: whether a member of size
    // bytes may be handed out now, handing it out, and writing the first
    // member handed out, or one too large to wait, in place of the old
    // member that run.in stands at.
    bool has_room(std::uint32_t size) const;
    void hand_out(const std::string& name, FileHandle source, std::uint32_t size);
    void write_next(bool replacing);
    void write_large(const std::string& name, FileHandle source, bool replacing);
    // Drops the members handed out and not yet written.
    void discard_pending();

private:
    struct Job;
    void work();
    void write_here(Job& job, bool replacing);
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
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> queue_;  // to be packed, the first in front
    bool mispredicted_ = false;  // a member done left another image than predicted
    // The run's threads, shared between the members packed side by side
    // and the match finder of a member packed with none waiting behind it.
    unsigned threads_;
    ThreadBudget budget_;
    std::size_t unwritten_ = 0;  // members handed out and not yet written (guarded by mutex_)
    WorkerThreads workers_;      // last: stopped before the rest goes
};

// The members r replaces, found ahead of the member loop by a second
// reading of the old archive and handed to the packer, so that they are
// packed while the loop copies and replaces the members before them.
// Nothing of that reading is shown: a damaged archive is reported by the
// member loop when it gets there.
class ReplacementLookahead {
public:
    static constexpr std::size_t MAX_ENTRIES = 64;  // files held open ahead of the loop

    // archive: the old archive opened once more, at its start (owned).
    ReplacementLookahead(MemberPacker& packer, std::FILE* archive, int argc, char** argv);
    ~ReplacementLookahead();
    ReplacementLookahead(const ReplacementLookahead&) = delete;
    ReplacementLookahead& operator=(const ReplacementLookahead&) = delete;

    // False when the archive's title could not be found again.
    bool usable() const { return usable_; }
    // Replaces the member that run.header names, as replace_member does.
    int replace(Run& run);

private:
    struct Entry {
        enum class Kind { held, handed_out, failed };
        std::string name;
        Kind kind = Kind::held;
        FileHandle source{nullptr, std::fclose};  // while held
        std::uint32_t size = 0;
        const char* failure = nullptr;  // the message of a file that cannot be taken
    };
    static Entry entry_for(const char* name);
    void top_up();
    bool read_next(Entry& entry);

    MemberPacker& packer_;
    std::unique_ptr<TextStream> in_;
    MemberHeader header_;
    MemberCounts counts_;
    int argc_;
    char** argv_;
    std::deque<Entry> entries_;   // in member order
    std::size_t settled_ = 0;  // entries_ before this one are handed out, or failed
    bool ended_ = false;
    bool usable_ = false;
};

}  // namespace jov
