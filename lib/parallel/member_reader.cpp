// Members decoded side by side: see member_reader.h.
#include "parallel/member_reader.h"

#include <algorithm>

#include "lz/lz.h"

namespace jov {

// A member read ahead, or one to be decoded from the archive in its turn.
// Owner: the run's thread; runner: the thread that decodes it (a worker,
// or the run's thread when no worker has begun it).
struct MemberReader::Entry {
    WorkSlot slot;  // the pool's

    // Set by the owner before it is submitted; read by the runner and the owner.
    MemberHeader header;
    MemberCounts counts;
    bool keep_bytes = true;  // false when only the CRC is checked
    // Decoded by a worker; else from the archive in its turn, which then stands
    // at its data.
    bool read_ahead = false;
    // Its data's text: where it begins, in which shift, and where reading
    // went on after packed_size code characters, in which shift; whether
    // the text ended before them.
    std::uint64_t data_start = 0;
    std::uint8_t start_shift = 0;
    std::uint64_t data_end = 0;
    std::uint8_t end_shift = 0;
    bool text_ended = false;
    TextTape text;  // its data's text, a part of the reader's tape; the runner reads it on

    // What decoding came to: set by the runner, read by the owner once it
    // is done. stopped_at and stopped_shift are where the decoding left
    // the text; ran_out is set when it wanted more text than there was.
    DecodedData data;
    std::uint64_t stopped_at = 0;
    std::uint8_t stopped_shift = 0;
    bool ran_out = false;
    // What its decoding left in the decoding window: the bytes there from
    // index 0 up (the rest holds what was there before it). reached_back:
    // a match copied from before the member's start, from a window that
    // need not be the one its turn gives it; it is decoded again in its
    // turn, and its text is kept for that.
    std::vector<std::uint8_t> window;
    bool reached_back = false;

    // The pool's hooks (see work_pool.h): nothing is revised, and no
    // decoding makes a guess about the members after it.
    void start() {}
    void run(Decoder& decoder);
    bool run_again() const { return false; }
    bool finished() const { return false; }
};

namespace {

// What an entry read ahead holds at most: its text, about its packed size,
// and its decoded data.
template <class Entry>
std::uint64_t entry_bytes(const Entry& entry) {
    return std::uint64_t{entry.counts.packed_size} + entry.counts.original_size;
}

}  // namespace

// What one thread decodes entries with, kept from one to the next: a
// stream and a decoder are large, and clearing them anew for every member
// would cost small members more than decoding them.
struct MemberReader::Decoder {
    TextStream in{nullptr, 0, 0};
    MemberHeader header;
    MemberCounts counts;
    MemberDecoder decoder;
};

// Decodes the entry's data from its text, as decode_member_data would
// from the archive.
void MemberReader::Entry::run(Decoder& decoder) {
    TextStream& in = decoder.in;
    text_open_part(in, text, start_shift);
    decoder.header = header;
    decoder.counts = counts;
    const bool keep = keep_bytes;
    const MemberMethod method = member_method(decoder.header);
    std::uint32_t produced = 0;
    try {
        if (keep) data.bytes.reserve(counts.original_size);
        data.intact = decode_member_data(
            in, decoder.header, decoder.counts, decoder.decoder, method, decoder.header.extended_size(),
            [this](std::uint16_t size) { data.extended_headers.push_back(size); },
            [this, keep, &produced](const std::uint8_t* bytes, std::uint16_t n) {
                if (keep) data.bytes.insert(data.bytes.end(), bytes, bytes + n);
                data.chunks.push_back(n);
                produced += n;
            });
    } catch (...) {
        data.error = std::current_exception();
    }
    stopped_at = text_position(in);
    stopped_shift = in.shift;
    ran_out = jov::text_ended(in);
    text_leave_tape(in);
    // Each chunk is decoded into the window from index 0 on, so the
    // member's bytes cover the window's first min(produced, WINDOW_SIZE).
    const std::uint8_t* const decoded = decoder.decoder.window.data();
    window.assign(decoded, decoded + std::min<std::uint32_t>(produced, WINDOW_SIZE));
    reached_back = method == MemberMethod::packed && decoder.decoder.decompressor().reached_before_start();
    if (!reached_back) text = TextTape{};  // its blocks can go
}

// Decodes again, from the window the members before it left, an entry
// whose decoding reached before its start.
void MemberReader::decode_in_turn(Entry& entry) {
    DecodedData& data = entry.data;
    data.extended_headers.clear();
    data.bytes.clear();
    data.chunks.clear();
    data.intact = false;
    data.error = nullptr;
    Decoder& decoder = run_decoder();
    decoder.decoder.window = run_window_.window;
    entry.text.next = entry.data_start;  // read from its start again
    entry.run(decoder);
    entry.text = TextTape{};
}

MemberReader::MemberReader(TextStream& in, MemberHeader& header, MemberCounts& counts, MemberDecoder& decoder,
                           unsigned threads, Destination destination, int argc, char** argv)
    : in_(in),
      run_header_(header),
      run_counts_(counts),
      run_window_(decoder),
      argc_(argc),
      argv_(argv),
      keep_bytes_(destination != Destination::none),
      pool_({threads, MAX_PENDING_PER_THREAD * threads, PENDING_BUDGET, WORKER_WORK}) {
    text_tape_attach(in_, tape_);
}

MemberReader::~MemberReader() { text_leave_tape(in_); }

// Reads members ahead while there is room, passing over those not
// selected as the member loop does.
void MemberReader::read_ahead() {
    TextStream& in = in_;
    // Room for a byte more: the size of the next member is known only
    // once its header is read.
    while (!list_ended_ && read_error_ == nullptr && !waits_for_turn_ && pool_.has_room(1)) {
        try {
            if (read_member_header(in, header_, counts_) == 0) {
                list_ended_ = true;
                break;
            }
        } catch (...) {
            read_error_ = std::current_exception();
            break;
        }
        if (member_selected(header_.name(), argc_, argv_) == 0) {
            skip_member(in, counts_.packed_size);
            continue;
        }
        std::shared_ptr<Entry> entry = new_entry();
        entry->header = header_;
        entry->counts = counts_;
        entry->keep_bytes = keep_bytes_;
        entry->data_start = text_position(in);
        entry->start_shift = in.shift;
        entry->read_ahead = member_method(header_) != MemberMethod::unknown && counts_.original_size <= LARGE_MEMBER &&
                            counts_.packed_size <= LARGE_MEMBER;
        if (!entry->read_ahead) {
            pool_.append_done(std::move(entry), 0);
            waits_for_turn_ = true;
            break;
        }
        entry->text_ended = text_pass_codes(in, counts_.packed_size) != 0;
        entry->data_end = text_position(in);
        entry->end_shift = in.shift;
        entry->text = text_tape_part(tape_, entry->data_start, entry->data_end);
        const std::uint64_t bytes = entry_bytes(*entry);
        if (bytes < SMALL_MEMBER) {
            // Decoded at once, here: handing it to a worker would take
            // longer.
            entry->run(run_decoder());
            pool_.append_done(std::move(entry), bytes);
        } else {
            pool_.submit(std::move(entry), bytes, bytes);
        }
    }
}

MemberReader::Decoder& MemberReader::run_decoder() {
    if (!decoder_) decoder_ = std::make_unique<Decoder>();
    return *decoder_;
}

bool MemberReader::next() {
    read_ahead();
    if (pool_.empty()) {
        if (read_error_ != nullptr) std::rethrow_exception(read_error_);
        return false;
    }
    const Entry& entry = pool_.front();
    run_header_ = entry.header;
    run_counts_ = entry.counts;
    return true;
}

// An entry with the buffers of one extracted before, whose pages are in
// use already: fresh buffers of a megabyte or more are new mappings, and
// each page of them faults on first use.
std::shared_ptr<MemberReader::Entry> MemberReader::new_entry() {
    auto entry = std::make_shared<Entry>();
    if (!spare_.empty()) {
        Entry& spare = *spare_.back();
        spare_bytes_ -= spare.data.bytes.capacity();
        entry->data.bytes.swap(spare.data.bytes);
        entry->data.chunks.swap(spare.data.chunks);
        entry->window.swap(spare.window);
        entry->data.bytes.clear();
        entry->data.chunks.clear();
        spare_.pop_back();
    }
    return entry;
}

// Drops every member read ahead and sets the reading back to position.
void MemberReader::go_back_to(std::uint64_t position, std::uint8_t shift) {
    pool_.drop_all();
    list_ended_ = false;
    waits_for_turn_ = false;
    read_error_ = nullptr;
    text_seek(in_, position, shift);
}

// Extracts the member whose header run.header holds from run.in, which
// stands at its data, with nothing read ahead after it. Nothing can set
// the reading back before its end, so the tape keeps none of its text.
void MemberReader::extract_here(const MemberExtraction& extraction) {
    text_tape_forget(tape_, text_position(in_));
    tape_.recording = false;
    extraction(nullptr);
    text_tape_attach(in_, tape_);
}

void MemberReader::extract(const MemberExtraction& extraction) {
    const std::shared_ptr<Entry> entry = pool_.take_front([this]() -> Decoder& { return run_decoder(); });
    if (!entry->read_ahead) {
        waits_for_turn_ = false;
        extract_here(extraction);
    } else {
        if (entry->reached_back) decode_in_turn(*entry);
        if (entry->ran_out && !entry->text_ended) {
            // Its decoding reads on past its packed size, into the text
            // after it: it is decoded from the archive instead.
            go_back_to(entry->data_start, entry->start_shift);
            extract_here(extraction);
        } else {
            const bool decoded = extraction(&entry->data);
            // What decoding it on this thread would have left in the window.
            if (decoded) std::copy(entry->window.begin(), entry->window.end(), run_window_.window.begin());
            // Where reading the archive stands after it: after the last
            // byte decoded, or, passed over, after packed_size code
            // characters in the shift of its start.
            const std::uint64_t at = decoded ? entry->stopped_at : entry->data_end;
            const std::uint8_t shift = decoded ? entry->stopped_shift : entry->start_shift;
            if (at != entry->data_end || shift != entry->end_shift) go_back_to(at, shift);
        }
        if (spare_.size() < MAX_PENDING_PER_THREAD * pool_.threads() &&
            spare_bytes_ + entry->data.bytes.capacity() <= SPARE_BUDGET) {
            spare_bytes_ += entry->data.bytes.capacity();
            spare_.push_back(entry);
        }
    }
    text_tape_forget(tape_, pool_.empty() ? text_position(in_) : pool_.front().data_start);
}

}  // namespace jov
