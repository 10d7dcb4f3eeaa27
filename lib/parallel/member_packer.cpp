// Members packed side by side: see member_packer.h.
#include "parallel/member_packer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <unistd.h>

#include "stream/stream.h"

namespace jov {

std::string unified_cgroup(std::string_view proc_cgroup) {
    while (!proc_cgroup.empty()) {
        const std::size_t end = std::min(proc_cgroup.find('\n'), proc_cgroup.size());
        const std::string_view line = proc_cgroup.substr(0, end);
        if (line.starts_with("0::/")) return std::string(line.substr(3));
        proc_cgroup.remove_prefix(std::min(end + 1, proc_cgroup.size()));
    }
    return {};
}

unsigned quota_cpus(std::string_view cpu_max) {
    // A decimal number from the front of text, which it leaves after it;
    // nullopt for none or one too large.
    const auto number = [](std::string_view& text) -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (error != std::errc{} || end == text.data()) return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return n;
    };
    if (cpu_max.starts_with("max")) return 0;
    const std::optional<std::uint64_t> quota = number(cpu_max);
    if (!quota || !cpu_max.starts_with(' ')) return 0;
    cpu_max.remove_prefix(1);
    const std::optional<std::uint64_t> period = number(cpu_max);
    if (!period || *period == 0 || !(cpu_max.empty() || cpu_max == "\n")) return 0;
    const std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, MAX_THREADS));
}

unsigned usable_cpus(unsigned affinity, unsigned quota, long online) {
    unsigned cpus = affinity;
    if (cpus == 0) cpus = online >= 1 ? static_cast<unsigned>(std::min<long>(online, MAX_THREADS)) : 1u;
    if (quota != 0) cpus = std::min(cpus, quota);
    return std::clamp(cpus, 1u, MAX_THREADS);
}

namespace {

// The first few hundred bytes of a file of the kernel's; empty when it
// cannot be read.
std::string read_small_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return text;
    char buffer[512];
    ssize_t n;
    while (text.size() < 4096 && ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// The processors of the calling thread's affinity mask; 0 when it cannot
// be read.
unsigned affinity_cpus() {
    for (int size = 1024; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int got = sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0) return static_cast<unsigned>(count);
        if (errno != EINVAL) return 0;  // EINVAL: a mask larger than size CPUs
    }
    return 0;
}

// The smallest CPU quota of the process's cgroup and its ancestors in the
// unified hierarchy; 0 for none.
unsigned cgroup_quota_cpus() {
    std::string cgroup = unified_cgroup(read_small_file("/proc/self/cgroup"));
    if (cgroup.empty()) return 0;
    unsigned quota = 0;
    for (;;) {
        const unsigned here = quota_cpus(read_small_file("/sys/fs/cgroup" + cgroup + "/cpu.max"));
        if (here != 0 && (quota == 0 || here < quota)) quota = here;
        if (cgroup == "/") return quota;
        const std::size_t slash = cgroup.find_last_of('/');
        cgroup.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace

unsigned usable_threads() { return usable_cpus(affinity_cpus(), cgroup_quota_cpus(), sysconf(_SC_NPROCESSORS_ONLN)); }

// A member handed out. Owner: the run's thread; runner: the thread that
// packs it (a worker, or the run's thread when no worker has begun it).
struct MemberPacker::Job {
    WorkSlot slot;  // the pool's

    // Set by the owner before it is submitted; read by the runner and the owner.
    std::string name;
    FileHandle source{nullptr, std::fclose};
    std::uint32_t size = 0;
    std::vector<std::uint8_t> last_bytes;  // for the image it leaves
    SharedThreads* shared = nullptr;       // the packer's threads

    // Set and read under the pool's mutex: by the owner (when it is handed
    // out, and when the images are predicted again) and by the pool's
    // hooks below, on whichever thread calls them.
    std::vector<std::uint8_t> window_in;      // the image to pack it from
    std::vector<std::uint8_t> predicted_out;  // the image it is expected to leave

    // What packing it came to: set by the runner; read by the owner once
    // it is done, and under the pool's mutex by the hooks below.
    // packed_from, the image it was packed from, is set by start(), under
    // the pool's mutex, to window_in as it is when its packing begins.
    std::vector<std::uint8_t> packed_from;
    MemoryPackedOutput packed;
    MemberCounts counts;
    std::string progress;  // the marks and repair steps of its line, in order: MARK_STEP, REPAIR_STEP
    std::vector<std::uint8_t> window_out;
    bool packed_to_end = true;
    bool packed_alone = false;  // the same packing, and window_out, from any image
    std::uint16_t symbol_buffer_size = 0;
    // A member that turned out incompressible: its stored data, as the
    // text it becomes after its header (line ends left to the writing),
    // the shift that text ends in, and its sizes and CRC.
    std::string stored_codes;
    std::uint8_t stored_shift = 0;
    MemberCounts stored_counts;
    std::exception_ptr error;

    // The pool's hooks (see work_pool.h).
    void start() { packed_from = window_in; }
    void run(Compressor& compressor);
    // A member packed alone is the same from the image it was given
    // meanwhile.
    bool run_again() const { return !packed_alone; }
    // A member that left another image than predicted (most often one
    // stopped early by the cap) changes the images of the members after
    // it: the run's thread predicts them again as soon as it learns of it,
    // not only when the member is written.
    bool finished() const { return window_out != predicted_out; }
};

namespace {

// The steps of a job's progress, as it keeps them for its line.
constexpr char MARK_STEP = '.';
constexpr char REPAIR_STEP = 'r';

// Packs job's source from image with compressor, keeping everything the
// job's line and text need.
template <class Job>
void pack(Compressor& compressor, Job& job, const std::vector<std::uint8_t>& image) {
    if (&image != &job.packed_from) job.packed_from = image;
    job.packed.bytes.clear();
    job.counts = MemberCounts{};
    job.progress.clear();
    job.error = nullptr;
    try {
        std::rewind(job.source.get());
        compressor.set_window(image);
        compressor.compress(
            job.source.get(), job.counts, job.packed, [&job] { job.progress += MARK_STEP; },
            [&job] { job.progress += REPAIR_STEP; });
        const auto window = compressor.window();
        job.window_out.assign(window.begin(), window.end());
        job.packed_to_end = compressor.packed_to_end();
        job.packed_alone = compressor.packed_alone();
        job.symbol_buffer_size = compressor.symbol_buffer_size();
        job.stored_codes.clear();
        if (job.counts.incompressible) {
            // Stored instead: its text is made here, off the run's thread,
            // as store_member would write it after begin_stored_data.
            job.packed.bytes = {};
            job.stored_counts = MemberCounts{};
            job.stored_codes.reserve(2 * std::size_t{job.size} + 2 * COPY_CHUNK);  // at most two characters a byte
            std::rewind(job.source.get());
            std::uint8_t chunk[COPY_CHUNK];
            std::uint8_t shift = SHIFT_NONE;
            while (const auto n = static_cast<std::uint16_t>(std::fread(chunk, 1, COPY_CHUNK, job.source.get()))) {
                fold_plain_tracked(chunk, n, job.stored_counts);
                job.stored_counts.original_size += n;
                shift = text_encode_codes(chunk, n, shift, job.stored_codes);
            }
            job.stored_counts.packed_size = job.stored_counts.original_size;
            job.stored_counts.incompressible = true;  // as store_member leaves the counts
            job.stored_shift = shift;
        }
    } catch (...) {
        job.error = std::current_exception();
    }
}

}  // namespace

// The one member handed out and not yet written may search its matches on
// the threads that no other member holds; while several are, each keeps
// one thread (a search on several costs more in all).
void MemberPacker::Job::run(Compressor& compressor) {
    compressor.share_threads(shared->unwritten == 1 ? &shared->budget : nullptr, shared->threads);
    const unsigned held = shared->budget.take(1);
    pack(compressor, *this, packed_from);
    shared->budget.give(held);
}

// Every member handed out starts another worker until there are threads
// of them (no work is too little for one: a work of 1 each, and 0 worth a
// worker), where the reader waits for MemberReader::WORKER_WORK bytes:
// packing a byte takes about ten times as long as decoding it
// (bench/tree.sh, one thread: some 28 MB/s packed against 300 decoded).
MemberPacker::MemberPacker(TextStream& out, MemberHeader& header, MemberCounts& counts, Compressor& compressor,
                           MemberEvents& events, unsigned threads, TextStream* replaced)
    : out_(out),
      header_(header),
      counts_(counts),
      compressor_(compressor),
      events_(events),
      replaced_(replaced),
      actual_window_(compressor.window().begin(), compressor.window().end()),
      predicted_window_(actual_window_),
      shared_(threads),
      pool_({threads, MAX_PENDING_PER_THREAD * threads, PENDING_BUDGET, 0}) {}

MemberPacker::~MemberPacker() { compressor_.share_threads(nullptr, 1); }

void MemberPacker::add(const std::string& name, FileHandle source, std::uint32_t size) {
    if (size > LARGE_MEMBER) {
        // Packed here once everything before it is written: nothing waits
        // behind it, and its data never sits in memory.
        write_all();
        write_large(name, std::move(source), false);
        return;
    }
    while (!has_room(size)) write_next(false);
    hand_out(name, std::move(source), size);
}

bool MemberPacker::has_room(std::uint32_t size) const { return pool_.has_room(size); }

void MemberPacker::hand_out(const std::string& name, FileHandle source, std::uint32_t size) {
    auto job = std::make_shared<Job>();
    job->name = name;
    job->size = size;
    // The prediction needs the member's last bytes; a file that changed
    // meanwhile is caught when the member is written.
    const std::size_t tail = std::min<std::size_t>(size, WINDOW_IMAGE_TAIL_BYTES);
    job->last_bytes.assign(tail, 0);
    if (pread(fileno(source.get()), job->last_bytes.data(), tail, static_cast<off_t>(size - tail)) < 0) {
        std::fill(job->last_bytes.begin(), job->last_bytes.end(), 0);
    }
    job->source = std::move(source);
    job->window_in = predicted_window_;
    Compressor::advance_window_image(predicted_window_, size, job->last_bytes);
    job->predicted_out = predicted_window_;
    job->shared = &shared_;
    ++shared_.unwritten;
    pool_.submit(std::move(job), size, 1);
}

void MemberPacker::write_all() {
    while (!pool_.empty()) write_next(false);
}

void MemberPacker::discard_pending() {
    shared_.unwritten -= pool_.size();
    pool_.drop_all();
    predicted_window_ = actual_window_;
}

void MemberPacker::write_next(bool replacing) {
    std::shared_ptr<Job> job;
    while ((job = pool_.take_front([this]() -> Compressor& { return run_compressor(); })) == nullptr) {
        predict_pending();
    }
    --shared_.unwritten;
    write_here(*job, replacing);
}

// Gives each pending member the image that the members before it leave,
// from what the ones written so far really left, and has those packed from
// another image packed again, unless they were packed alone (see
// Compressor::packed_alone): most members of 8448 bytes or more, among
// them those stopped early by the cap, whose image only their packing
// tells. A member packed already leaves the image it left when it was
// packed from the right one or alone; one stopped early by the cap and not
// alone leaves, after its first move, only its own bytes in the window, so
// the image it left is the best guess even when it was packed from another
// (where the cap stops can still change with the image: write_here checks).
// Any other member's image is advanced over its size and last bytes.
void MemberPacker::predict_pending() {
    std::vector<std::uint8_t> image = actual_window_;
    pool_.revise([&image](Job& job) {
        const bool done = job.slot.state == WorkSlot::State::done;
        const bool left_known = done && (job.packed_from == image || job.packed_alone || !job.packed_to_end);
        const bool changed = job.window_in != image;
        if (changed) job.window_in = image;
        if (left_known) {
            image = job.window_out;
        } else {
            Compressor::advance_window_image(image, job.size, job.last_bytes);
        }
        job.predicted_out = image;
        return changed;
    });
    predicted_window_ = image;
}

// Gives the run's own compressor the symbol buffer that the first member
// fixed, and the window image the members written so far left.
Compressor& MemberPacker::run_compressor() {
    Compressor& compressor = compressor_;
    if (symbol_buffer_size_ != 0 && compressor.symbol_buffer_size() != symbol_buffer_size_) {
        compressor.limit_symbol_buffer(symbol_buffer_size_);
    }
    compressor.set_window(actual_window_);
    return compressor;
}

void MemberPacker::write_large(const std::string& name, FileHandle source, bool replacing) {
    Compressor& compressor = run_compressor();
    // Nothing else is handed out: its search may take every spare thread.
    compressor.share_threads(&shared_.budget, shared_.threads);
    header_.put_name(name);
    begin_line(replacing);
    write_member(out_, header_, counts_, compressor, source.get(), events_);
    if (symbol_buffer_size_ == 0) symbol_buffer_size_ = compressor.symbol_buffer_size();
    const auto window = compressor.window();
    actual_window_.assign(window.begin(), window.end());
    predicted_window_ = actual_window_;
}

// Tells the member's beginning, and for r passes over the old member's
// data, which the new one replaces.
void MemberPacker::begin_line(bool replacing) {
    events_.member_begun(header_.name(), replacing);
    if (replacing && replaced_ != nullptr) skip_member(*replaced_, counts_.packed_size);
}

// Writes the member whose turn it is from what a worker packed, when that
// was packed as the run would have packed it here (from the image the
// members before it left, or alone, with the same symbol buffer); else it
// is packed here first.
void MemberPacker::write_here(Job& job, bool replacing) {
    const bool same_buffer = symbol_buffer_size_ == 0 || job.symbol_buffer_size == symbol_buffer_size_;
    const bool same_image = job.packed_alone || job.packed_from == actual_window_;
    if (job.error == nullptr && (!same_image || !same_buffer)) {
        pack(run_compressor(), job, actual_window_);
    }
    header_.put_name(job.name);
    begin_line(replacing);
    for (const char step : job.progress) {
        if (step == MARK_STEP) {
            events_.mark();
        } else {
            events_.repaired();
        }
    }
    if (job.error != nullptr) std::rethrow_exception(job.error);
    const TextPlace header_place = begin_member(out_, header_);
    const TextPlace data_place = save_place(out_);
    if (job.counts.incompressible) {
        begin_stored_data(out_, header_, data_place);
        text_write_codes(job.stored_codes, job.stored_shift, out_);
        counts_ = job.stored_counts;
    } else {
        TextPackedOutput(out_).write(job.packed.bytes.data(), job.packed.bytes.size());
        counts_ = job.counts;
    }
    events_.member_ended(end_member(out_, header_, counts_, header_place), counts_.original_size);
    if (symbol_buffer_size_ == 0) symbol_buffer_size_ = job.symbol_buffer_size;
    actual_window_ = job.window_out;
    if (actual_window_ != job.predicted_out) predict_pending();
}

}  // namespace jov
