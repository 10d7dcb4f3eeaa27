// Members packed side by side on worker threads.
//
// What keeps the archive exact: a member's text is written from a packing
// only when that packing started from the window image and symbol buffer
// the members written before it really left (or was packed alone, which no
// image changes), so every member is written as one thread packing them
// one after the other writes it.
//
// The members go through an in-order work pool (work_pool.h), each packed
// into memory with a Compressor of its own (a member that turns out
// incompressible as the text of its stored data, which depends on nothing
// before it but the column, which the run's thread fills in with the line
// ends); the run's thread writes them in order, each when its turn comes,
// so the text, the messages and the archive come out as from one thread.
// What carries from one member to the next is reproduced where a member is
// packed:
//   - the window image (see Compressor): the speculation. Each member is
//     packed from the image the members before it leave, predicted from
//     their sizes and last bytes when it is handed out, and checked when it
//     is written against what they really left (a member that turned out
//     incompressible can stop reading early; a file can change while it is
//     read). A member packed from another image is packed again from the
//     right one, and so is every later one whose image changes with it,
//     except those packed alone (Compressor::packed_alone);
//   - the symbol buffer's size, which the first member fixes;
//   - the header image and the text's shift and column, which only the
//     run's thread touches, in member order.
// Memory stays bounded by the pool's budget: at most MAX_PENDING_PER_THREAD
// members per thread wait, holding at most PENDING_BUDGET bytes of files
// between them, and a member larger than LARGE_MEMBER is packed by the
// run's thread straight into the archive once every member before it is
// written, while nothing waits behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "parallel/work_pool.h"
#include "archive/archive.h"
#include "lz/lz.h"

namespace jov {

// ---- The packer ----

// The most threads a run packs or decodes with.
inline constexpr unsigned MAX_THREADS = 256;

// The threads a run packs and decodes with when its caller names no number
// of its own: the processors the process may use, those of its affinity
// mask, or fewer when its cgroup's CPU quota (cpu.max of the unified
// hierarchy, of its own cgroup or an ancestor's) allows fewer. 1 means the
// single-threaded path. The packer and the reader take their count from
// their caller; the program lets JOV_THREADS override this one.
unsigned usable_threads();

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

    // Writes the members into out, through header and counts, which it
    // shares with the run's other member steps, packing on the run's own
    // thread with compressor; events hear of each member as it is written.
    // For r, replaced is the old archive, whose member of the same name is
    // passed over as each member takes its place.
    MemberPacker(TextStream& out, MemberHeader& header, MemberCounts& counts, Compressor& compressor,
                 MemberEvents& events, unsigned threads, TextStream* replaced = nullptr);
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
    // member that replaced stands at.
    bool has_room(std::uint32_t size) const;
    void hand_out(const std::string& name, FileHandle source, std::uint32_t size);
    void write_next(bool replacing);
    void write_large(const std::string& name, FileHandle source, bool replacing);
    // Drops the members handed out and not yet written.
    void discard_pending();

private:
    struct Job;
    void write_here(Job& job, bool replacing);
    void begin_line(bool replacing);
    Compressor& run_compressor();
    void predict_pending();

    TextStream& out_;
    MemberHeader& header_;
    MemberCounts& counts_;
    Compressor& compressor_;
    MemberEvents& events_;
    TextStream* replaced_;
    std::vector<std::uint8_t> actual_window_;     // what the members written so far left
    std::vector<std::uint8_t> predicted_window_;  // what the members handed out will leave
    std::uint16_t symbol_buffer_size_ = 0;        // fixed by the first member written
    // The run's threads, shared between the members packed side by side
    // and the match finder of a member packed with none waiting behind it:
    // unwritten counts the members handed out and not yet written (changed
    // by the run's thread, read by the runners).
    struct SharedThreads {
        explicit SharedThreads(unsigned n) : threads(n), budget(n) {}
        unsigned threads;
        ThreadBudget budget;
        std::atomic<std::size_t> unwritten{0};
    };
    SharedThreads shared_;
    WorkPool<Job, Compressor> pool_;  // last: its workers stop before the rest goes
};

}  // namespace jov
