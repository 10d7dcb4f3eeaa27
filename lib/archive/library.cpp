// The library interface: archives read and built by a program, through the
// same member steps as the command line, with nothing shown on a terminal.
//
// A reader or writer owns its streams and its run: the text it reads from
// (a copy of the caller's bytes, or a file) or the temporary file a new
// archive is built in, since each member's header is rewritten once its
// data is written.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "archive/archive.h"
#include "lz/lz.h"
#include "jov/jov.h"
#include "text/text_stream.h"
#include "text/message_text.h"

namespace jov {

const char* version() { return JOV_VERSION; }

namespace {

// The bytes of stream from its start to where it stands now.
std::vector<std::uint8_t> text_up_to_here(std::FILE* stream) {
    const off_t end = ftello(stream);
    std::vector<std::uint8_t> text(end > 0 ? static_cast<std::size_t>(end) : 0);
    std::rewind(stream);
    if (std::fread(text.data(), 1, text.size(), stream) != text.size()) fatal_error("Can't read", nullptr);
    return text;
}

}  // namespace

// ---- Reader ----

struct Reader::State {
    std::vector<std::uint8_t> text;  // the caller's copy, for from_memory
    TextStream in{nullptr, 0, 0};
    MemberHeader header;
    MemberCounts counts;
    MemberDecoder decoder;
    std::string title;
    Member member;
    bool at_member = false;   // a header was read and its data lies ahead
    bool list_ended = false;  // the archive's members are all read: what follows is other text
    bool data_taken = false;  // the current member's data was read or passed
    Status status = Status::ok;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (in.file != nullptr) text_close(in);
    }

    // Takes file (null when it could not be opened) and reads up to the
    // title line; name is what the messages call the archive.
    void open(std::FILE* file, const std::string& name) {
        if (file == nullptr) fatal_system_error("Can't open", name, errno);
        std::string line;
        if (text_open(in, file, line) < 0) {
            if (std::ferror(in.file)) fatal_system_error("Can't read", name, errno);
            fatal_error("No archive found in ", name.c_str());
        }
        set_title(line);
    }

    // The title as jov a writes it: the mark, one blank, the name.
    void set_title(const std::string& line) {
        std::string_view mark(ARCHIVE_TITLE);
        mark.remove_suffix(1);
        std::size_t from = 0;
        if (line.compare(0, mark.size(), mark) == 0) {
            from = mark.size();
            if (from < line.size() && line[from] == ' ') ++from;
        }
        title = line.substr(from);
    }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::from_memory(std::span<const std::uint8_t> text, std::string_view name) {
    auto state = std::make_unique<State>();
    // fmemopen needs a buffer of at least one byte: a line end, which the
    // text then ends with, changes nothing that is read.
    state->text.assign(text.begin(), text.end());
    state->text.push_back('\n');
    std::FILE* file = fmemopen(state->text.data(), state->text.size(), "r");
    state->open(file, std::string(name));
    return Reader(std::move(state));
}

Reader Reader::open(const std::string& path) {
    auto state = std::make_unique<State>();
    state->open(std::fopen(path.c_str(), "re"), path);
    return Reader(std::move(state));
}

const std::string& Reader::title() const { return state_->title; }

bool Reader::next() {
    State& s = *state_;
    if (s.list_ended) return false;
    if (s.at_member && !s.data_taken) skip_member(s.in, s.counts.packed_size);
    s.at_member = read_member_header(s.in, s.header, s.counts) != 0;
    s.list_ended = !s.at_member;
    s.data_taken = false;
    s.status = Status::ok;
    if (!s.at_member) return false;
    const MemberHeader& header = s.header;
    s.member.name = header.name();
    s.member.method = header.method();
    s.member.packed_size = header.packed_size();
    s.member.size = header.original_size();
    s.member.crc = header.crc;
    return true;
}

const Member& Reader::member() const { return state_->member; }

bool Reader::next_archive() {
    State& s = *state_;
    while (next()) {
    }
    std::string line;
    if (s.in.file == nullptr || text_open_next(s.in, line) < 0) {
        if (std::ferror(s.in.file)) fatal_error("Can't read", nullptr);
        return false;
    }
    s.set_title(line);
    s.list_ended = false;
    s.at_member = false;
    s.data_taken = false;
    s.status = Status::ok;
    return true;
}

std::vector<std::string> Reader::problems() const {
    const State& s = *state_;
    return s.in.notes ? s.in.notes->lines : std::vector<std::string>{};
}

Status Reader::read(const DataSink& sink) {
    State& s = *state_;
    if (!s.at_member || s.data_taken) return s.status;
    s.data_taken = true;
    const MemberMethod method = member_method(s.header);
    if (method == MemberMethod::unknown) {
        skip_member(s.in, s.counts.packed_size);
        return s.status = Status::unknown_method;
    }
    // Stored data whose text ends at the start of a chunk gives a chunk of
    // no bytes (the command line still marks it): the sink gets none.
    const bool intact = decode_member_data(
        s.in, s.header, s.counts, s.decoder, method, s.header.extended_size(), [](std::uint16_t) {},
        [&sink](const std::uint8_t* bytes, std::uint16_t n) {
            if (n != 0) sink({bytes, n});
        });
    return s.status = intact ? Status::ok : Status::crc_error;
}

Status Reader::read(std::vector<std::uint8_t>& data) {
    data.clear();
    // The size is the header's claim, which the text need not bear out (an
    // unknown method, data cut short): room beyond READ_RESERVE_LIMIT is
    // made only as the data comes.
    constexpr std::uint32_t READ_RESERVE_LIMIT = 1u << 20;
    if (state_->at_member && !state_->data_taken) data.reserve(std::min(state_->member.size, READ_RESERVE_LIMIT));
    return read([&data](std::span<const std::uint8_t> bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); });
}

Status Reader::check() {
    return read([](std::span<const std::uint8_t>) {});
}

// ---- Writer ----

// Counts the progress marks of a member, which Added reports.
struct MarkCount : MemberEvents {
    std::uint32_t marks = 0;
    void mark() override { ++marks; }
};

struct Writer::State {
    TextStream out{nullptr, 0, 0};
    MemberHeader header;
    MemberCounts counts;
    Compressor compressor;
    bool finished = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (out.file != nullptr) text_close(out);
    }

    Added add(std::string_view name, FileHandle source) {
        if (finished) throw Error("The archive is finished");
        if (name.empty() || name.find('\0') != std::string_view::npos) {
            throw Error("Bad member name: " + shown_text(name.data(), name.size()));
        }
        if (name.size() > static_cast<std::size_t>(MAX_NAME_LENGTH)) {
            throw Error("Name too long: " + shown_text(name.data(), name.size()));
        }
        header.put_name(name);
        MarkCount events;
        const WrittenMember written = write_member(out, header, counts, compressor, source.get(), events);
        Added added;
        added.marks = events.marks;
        added.stored = written.stored;
        added.size = counts.original_size;
        added.ratio = compression_ratio(written.text_length, counts.original_size);
        return added;
    }
};

Writer::Writer(std::string_view archive_name) : state_(std::make_unique<State>()) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) fatal_error("Can't open temporary file", nullptr);
    const std::string name(archive_name);
    text_open(state_->out, file, ARCHIVE_TITLE, title_name(name.c_str()).c_str());
}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Added Writer::add(std::string_view name, std::span<const std::uint8_t> data) {
    // fmemopen wants a buffer of one byte at least, and a stored member is
    // read again from the stream's start: empty data comes from an empty
    // temporary file. A stream opened for reading never writes to its
    // buffer.
    FileHandle source(data.empty() ? std::tmpfile()
                                   : fmemopen(const_cast<std::uint8_t*>(data.data()), data.size(), "r"),
                      std::fclose);
    if (!source) fatal_error(data.empty() ? "Can't open temporary file" : "Out of memory", nullptr);
    return state_->add(name, std::move(source));
}

Added Writer::add_file(std::string_view name, const std::string& path) {
    const int fd = open_without_waiting(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    // A file that is there but is not a regular one was not refused: no reason.
    const int error = fd < 0 || fstat(fd, &st) != 0 ? errno : 0;
    if (fd < 0 || error != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        fatal_system_error("Can't open", path, error);
    }
    if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
        close(fd);
        fatal_error("File too large: ", path.c_str());
    }
    FileHandle source(stream_of(fd, "rb"), std::fclose);
    if (!source) fatal_error("Can't open ", path.c_str());
    return state_->add(name, std::move(source));
}

std::vector<std::uint8_t> Writer::finish() {
    State& s = *state_;
    if (s.finished) throw Error("The archive is finished");
    s.finished = true;
    if (!end_archive_text(s.out)) fatal_error("Can't write", nullptr);
    std::vector<std::uint8_t> text = text_up_to_here(s.out.file);
    text_close(s.out);
    s.out.file = nullptr;
    return text;
}

}  // namespace jov
