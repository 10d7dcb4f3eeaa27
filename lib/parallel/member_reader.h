// Members decoded side by side for x, p and t.
//
// What keeps the output exact: a member is extracted from a decoding done
// ahead only when that decoding took its text from where one thread would
// have found it and needed nothing from before its start, and reading goes
// on from where the member really left the text, so prompts, files, marks
// and messages come in the same order and with the same bytes as when one
// thread decodes the members one after the other.
//
// The run's thread reads the archive ahead of the member being extracted
// and submits the members it reads to an in-order work pool
// (work_pool.h), whose workers decode them into memory, each with a
// decoder of its own; each member is extracted in its turn on the run's
// thread.
//
// The speculation is where the next header begins, which depends on the
// member before it: decoding stops right after the last byte the decoder
// takes, and passing over a declined member counts its packed size in code
// characters and leaves the shift as it was. Reading ahead assumes that
// the decoder takes all of the packed size, and the member's turn checks
// it: when the member left the text somewhere else (a damaged member, one
// declined after a shift, one whose decoding needs more text than its
// packed size), everything read after it is dropped and the reading goes
// on from where it really stands, which the tape of the text read since
// then makes possible on any input.
//
// The decoding window also goes from one member to the next: one thread
// decodes every member into the same buffer, and a match that reaches
// before its member's start copies what the members before it left there.
// The run's buffer is kept as one thread would leave it, member by member
// in their turn (each entry records what its decoding left in its
// decoder's window), and a member whose decoding reached before its start
// (never one that jov a packed) is decoded again in its turn from that
// buffer.
//
// Memory stays bounded by the pool's budget: at most MAX_PENDING_PER_THREAD
// members per thread are read ahead, and reading ahead stops once their
// packed and plain sizes come to PENDING_BUDGET; a member larger than
// LARGE_MEMBER (or of an unknown method) stops the reading ahead and is
// decoded from the archive in its turn, as on one thread. The buffers of
// members extracted are used again, up to SPARE_BUDGET bytes of them. A
// member whose packed and plain sizes come to less than SMALL_MEMBER is
// decoded by the run's thread as it is read ahead, and another worker
// starts only while the members no worker has begun come to WORKER_WORK
// bytes for every worker there would be: starting a thread costs the run's
// thread more than it decodes in the meantime when the members are few or
// small.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "parallel/work_pool.h"
#include "archive/archive.h"
#include "text/text_stream.h"

namespace jov {

class MemberReader {
public:
    static constexpr std::size_t MAX_PENDING_PER_THREAD = 4;
#ifdef JOV_FUZZ_READ_AHEAD
    // The fuzz targets' build: limits small enough that the small inputs
    // of a fuzzer reach the workers, the limits of reading ahead, the
    // members decoded in their turn and the going back.
    static constexpr std::uint64_t PENDING_BUDGET = 64u << 10;
    static constexpr std::uint32_t LARGE_MEMBER = 16u << 10;
    static constexpr std::uint64_t SPARE_BUDGET = 16u << 10;
    static constexpr std::uint64_t SMALL_MEMBER = 16;
    static constexpr std::uint64_t WORKER_WORK = 256;
#else
    static constexpr std::uint64_t PENDING_BUDGET = 64u << 20;
    static constexpr std::uint32_t LARGE_MEMBER = 16u << 20;
    static constexpr std::uint64_t SPARE_BUDGET = 16u << 20;
    static constexpr std::uint64_t SMALL_MEMBER = 16u << 10;
    static constexpr std::uint64_t WORKER_WORK = 256u << 10;
#endif

    // Reads in, which stands at the start of the member list; the members
    // that argv (from argv[3] on, as member_selected takes them) selects
    // are extracted. header and counts are the run's, which next() sets as
    // the member loop's reading would; decoder is the run's, whose window
    // is kept as one thread decoding every member would leave it.
    MemberReader(TextStream& in, MemberHeader& header, MemberCounts& counts, MemberDecoder& decoder, unsigned threads,
                 Destination destination, int argc, char** argv);
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // The next selected member: its header in header, its sizes in
    // counts. False at the end of the member list; a fatal error met
    // where the list is read is raised here, in its turn.
    bool next();
    // Extracts the member next() gave through extraction, which is given
    // its data decoded ahead, or none when it is to be decoded from in.
    void extract(const MemberExtraction& extraction);

private:
    struct Entry;
    struct Decoder;
    void decode_in_turn(Entry& entry);
    Decoder& run_decoder();
    void read_ahead();
    void go_back_to(std::uint64_t position, std::uint8_t shift);
    void extract_here(const MemberExtraction& extraction);
    std::shared_ptr<Entry> new_entry();

    TextStream& in_;
    MemberHeader& run_header_;
    MemberCounts& run_counts_;
    MemberDecoder& run_window_;  // the run's decoder: its window is the one thread's
    int argc_;
    char** argv_;
    TextTape tape_;
    MemberHeader header_;  // the header read last
    MemberCounts counts_;
    bool list_ended_ = false;                    // the end of the list is where reading stands
    bool waits_for_turn_ = false;                // the last pending member is decoded in its turn
    std::exception_ptr read_error_;              // what reading met where it stands
    bool keep_bytes_;                            // false when only the CRC is checked
    std::vector<std::shared_ptr<Entry>> spare_;  // extracted, their buffers for new entries
    std::uint64_t spare_bytes_ = 0;              // the capacity of those buffers
    std::unique_ptr<Decoder> decoder_;           // the run's thread's
    WorkPool<Entry, Decoder> pool_;              // last: its workers stop before the rest goes
};

}  // namespace jov
