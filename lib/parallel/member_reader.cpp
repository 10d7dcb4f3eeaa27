// Members decoded side by side: see member_reader.h.
#include "parallel/member_reader.h"

#include <algorithm>

#include "lz/lz.h"

namespace jov {

struct MemberReader::Entry {
    enum class State { queued, decoding, done };

    MemberHeader header;
    MemberCounts counts;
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
    TextTape text;  // its data's text, a part of the reader's tape

    State state = State::queued;  // guarded by the reader's mutex

    // What decoding came to: written by the worker, read by the run's
    // thread once it is done. stopped_at and stopped_shift are where the
    // decoding left the text; ran_out is set when it wanted more text than
    // there was.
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
void MemberReader::decode(Entry& entry, Decoder& decoder) const {
    TextStream& in = decoder.in;
    text_open_part(in, entry.text, entry.start_shift);
    decoder.header = entry.header;
    decoder.counts = entry.counts;
    DecodedData& data = entry.data;
    const bool keep_bytes = keep_bytes_;
    const MemberMethod method = member_method(decoder.header);
    std::uint32_t produced = 0;
    try {
        if (keep_bytes) data.bytes.reserve(entry.counts.original_size);
        data.intact = decode_member_data(
            in, decoder.header, decoder.counts, decoder.decoder, method, decoder.header.extended_size(), [&data](std::uint16_t size) { data.extended_headers.push_back(size); },
            [&data, keep_bytes, &produced](const std::uint8_t* bytes, std::uint16_t n) {
                if (keep_bytes) data.bytes.insert(data.bytes.end(), bytes, bytes + n);
                data.chunks.push_back(n);
                produced += n;
            });
    } catch (...) {
        data.error = std::current_exception();
    }
    entry.stopped_at = text_position(in);
    entry.stopped_shift = in.shift;
    entry.ran_out = text_ended(in);
    text_leave_tape(in);
    // Each chunk is decoded into the window from index 0 on, so the
    // member's bytes cover the window's first min(produced, WINDOW_SIZE).
    const std::uint8_t* const window = decoder.decoder.window.data();
    entry.window.assign(window, window + std::min<std::uint32_t>(produced, WINDOW_SIZE));
    entry.reached_back = method == MemberMethod::packed && decoder.decoder.decompressor().reached_before_start();
    if (!entry.reached_back) entry.text = TextTape{};  // its blocks can go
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
    decode(entry, decoder);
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
      max_pending_(MAX_PENDING_PER_THREAD * threads),
      keep_bytes_(destination != Destination::none),
      workers_(mutex_, threads) {
    text_tape_attach(in_, tape_);
}

MemberReader::~MemberReader() {
    workers_.stop();
    text_leave_tape(in_);
}

void MemberReader::work() {
    const auto decoder = std::make_unique<Decoder>();
    std::unique_lock lock(mutex_);
    while (workers_.wait_for_work(lock, [this] { return !queue_.empty(); })) {
        const std::shared_ptr<Entry> entry = queue_.front();
        queue_.pop_front();
        queued_bytes_ -= entry_bytes(*entry);
        entry->state = Entry::State::decoding;
        lock.unlock();
        decode(*entry, *decoder);
        lock.lock();
        entry->state = Entry::State::done;
        entry_done_.notify_all();
    }
}

// Queues the entry for the workers. Another worker starts only while the
// entries no worker has begun come to WORKER_WORK bytes for every worker
// there is: starting a thread costs the run's thread more than it decodes
// in the meantime when the members are few or small.
void MemberReader::hand_out(const std::shared_ptr<Entry>& entry) {
    bool start_worker;
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(entry);
        queued_bytes_ += entry_bytes(*entry);
        start_worker = !workers_.full() && queued_bytes_ >= WORKER_WORK * (workers_.count() + 1);
    }
    if (start_worker) workers_.start([this] { work(); });
    workers_.notify_one();
}

// Reads members ahead while there is room, passing over those not
// selected as the member loop does.
void MemberReader::read_ahead() {
    TextStream& in = in_;
    while (!list_ended_ && read_error_ == nullptr && !waits_for_turn_ && pending_.size() < max_pending_ &&
           pending_bytes_ < PENDING_BUDGET) {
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
        entry->data_start = text_position(in);
        entry->start_shift = in.shift;
        entry->read_ahead = member_method(header_) != MemberMethod::unknown &&
                            counts_.original_size <= LARGE_MEMBER && counts_.packed_size <= LARGE_MEMBER;
        pending_.push_back(entry);
        if (!entry->read_ahead) {
            waits_for_turn_ = true;
            break;
        }
        entry->text_ended = text_pass_codes(in, counts_.packed_size) != 0;
        entry->data_end = text_position(in);
        entry->end_shift = in.shift;
        entry->text = text_tape_part(tape_, entry->data_start, entry->data_end);
        pending_bytes_ += entry_bytes(*entry);
        if (entry_bytes(*entry) < SMALL_MEMBER) {
            // Decoded at once, here: handing it to a worker would take
            // longer.
            decode(*entry, run_decoder());
            entry->state = Entry::State::done;
        } else {
            hand_out(entry);
        }
    }
}

MemberReader::Decoder& MemberReader::run_decoder() {
    if (!decoder_) decoder_ = std::make_unique<Decoder>();
    return *decoder_;
}

bool MemberReader::next() {
    read_ahead();
    if (pending_.empty()) {
        if (read_error_ != nullptr) std::rethrow_exception(read_error_);
        return false;
    }
    const Entry& entry = *pending_.front();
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
    {
        const std::lock_guard lock(mutex_);
        queue_.clear();
        queued_bytes_ = 0;
    }
    pending_.clear();
    pending_bytes_ = 0;
    list_ended_ = false;
    waits_for_turn_ = false;
    read_error_ = nullptr;
    text_seek(in_, position, shift);
}

// Extracts the member whose header the run's header holds from in, which
// stands at its data, with nothing read ahead after it. Nothing can set
// the reading back before its end, so the tape keeps none of its text.
void MemberReader::extract_here(const MemberExtraction& extraction) {
    text_tape_forget(tape_, text_position(in_));
    tape_.recording = false;
    extraction(nullptr);
    text_tape_attach(in_, tape_);
}

void MemberReader::extract(const MemberExtraction& extraction) {
    const std::shared_ptr<Entry> entry = pending_.front();
    pending_.pop_front();
    if (!entry->read_ahead) {
        waits_for_turn_ = false;
        extract_here(extraction);
    } else {
        bool decode_here = false;
        {
            // A member no worker has begun is decoded here, at once: its
            // turn has come, and a worker may be slow to wake.
            std::unique_lock lock(mutex_);
            if (entry->state == Entry::State::queued) {
                queue_.erase(std::find(queue_.begin(), queue_.end(), entry));
                queued_bytes_ -= entry_bytes(*entry);
                entry->state = Entry::State::decoding;
                decode_here = true;
            } else {
                entry_done_.wait(lock, [&entry] { return entry->state == Entry::State::done; });
            }
        }
        if (decode_here) decode(*entry, run_decoder());
        if (entry->reached_back) decode_in_turn(*entry);
        pending_bytes_ -= entry_bytes(*entry);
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
        if (spare_.size() < max_pending_ && spare_bytes_ + entry->data.bytes.capacity() <= SPARE_BUDGET) {
            spare_bytes_ += entry->data.bytes.capacity();
            spare_.push_back(entry);
        }
    }
    text_tape_forget(tape_, pending_.empty() ? text_position(in_) : pending_.front()->data_start);
}

}  // namespace jov
