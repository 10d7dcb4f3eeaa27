// The seven-bit transport's block operations, title line and stream opening.
// The single-byte encoder and decoder are inline in text_stream.h.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>

#include "text/text_stream.h"
#include "text/message_text.h"

namespace jov {

namespace {
constexpr int TITLE_ECHO_LIMIT = 79;

// A quoted or indented title line: up to PREFIX_LIMIT of these characters
// before TITLE_MARK. Any line that begins with ',' is a title line too,
// but for the archives after the first one in a text.
constexpr std::size_t PREFIX_LIMIT = 16;
constexpr char TITLE_MARK[] = ",JOV e-mailable archive:";
constexpr std::size_t TITLE_MARK_LENGTH = sizeof TITLE_MARK - 1;
// Clear-signed text: between these two lines, a line that begins with
// "- " had those two characters put before it by the signer.
constexpr char SIGNED_TEXT_MARK[] = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr char SIGNATURE_MARK[] = "-----BEGIN PGP SIGNATURE-----";

bool is_prefix_char(int c) { return c == ' ' || c == '\t' || c == '>' || c == '|'; }
bool is_quote_mark(int c) { return c == '>' || c == '|'; }
bool is_line_end(int c) { return c == '\n' || c == '\r'; }

std::size_t quote_marks(const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(prefix.begin(), prefix.end(), is_quote_mark));
}

// Where the title line was found: the prefix before its ',' and the title
// characters that finding it has already consumed; signed when a line
// opening clear-signed text came before it (and no signature since).
struct TitlePlace {
    std::string prefix;
    std::string taken;
    bool signed_text = false;
};

// Compares a line that begins with '-' (c) with SIGNED_TEXT_MARK and
// SIGNATURE_MARK, which differ only after their first 19 characters; the
// line must end right after the mark (blanks may follow). Returns 1 for
// the first, 2 for the second, 0 for neither; c is left at the first
// character not matched.
int signed_text_line(std::FILE* f, int& c) {
    const char* mark = SIGNED_TEXT_MARK;
    for (std::size_t i = 1; mark[i] != '\0'; ++i) {
        c = getc_unlocked(f);
        if (c == mark[i]) continue;
        if (mark == SIGNED_TEXT_MARK && std::strncmp(SIGNED_TEXT_MARK, SIGNATURE_MARK, i) == 0 &&
            c == SIGNATURE_MARK[i]) {
            mark = SIGNATURE_MARK;
            continue;
        }
        return 0;
    }
    c = getc_unlocked(f);
    while (c == ' ' || c == '\t') c = getc_unlocked(f);
    if (c != EOF && !is_line_end(c)) return 0;
    return mark == SIGNED_TEXT_MARK ? 1 : 2;
}

// Finds the title line: the first line that begins with ',' (with
// require_mark, with all of TITLE_MARK), or with a prefix of blanks, tabs,
// '>' and '|' and then TITLE_MARK (a reply quotes every line, a mail client
// may indent it). LF, CR LF and a lone CR end a line. A UTF-8 byte-order
// mark at the very start of the text is passed over. Searching from inside
// a line (at_line_start false) begins with the next line. Leaves the stream
// after the ','. Returns false at the end of the file.
bool find_title_line(std::FILE* f, TitlePlace& place, bool require_mark, bool at_line_start) {
    int c = getc_unlocked(f);
    bool may_open_title = at_line_start;  // false for a line that began with a broken mark
    if (at_line_start && c == 0xEF) {
        c = getc_unlocked(f);
        if (c == 0xBB) c = getc_unlocked(f);
        if (c == 0xBF) {
            c = getc_unlocked(f);
        } else {
            may_open_title = false;
        }
    }
    for (;;) {
        if (may_open_title) {
            place.prefix.clear();
            while (place.prefix.size() < PREFIX_LIMIT && is_prefix_char(c)) {
                place.prefix += static_cast<char>(c);
                c = getc_unlocked(f);
            }
            if (c == ',') {
                if (place.prefix.empty() && !require_mark) return true;
                std::size_t matched = 1;
                while (matched < TITLE_MARK_LENGTH && (c = getc_unlocked(f)) == TITLE_MARK[matched]) ++matched;
                if (matched == TITLE_MARK_LENGTH) {
                    place.taken.assign(TITLE_MARK + 1, TITLE_MARK_LENGTH - 1);
                    return true;
                }
            } else if (c == '-') {
                const int line = signed_text_line(f, c);
                if (line != 0) place.signed_text = line == 1;
            }
        }
        while (c != EOF && !is_line_end(c)) c = getc_unlocked(f);
        if (c == EOF) return false;
        c = getc_unlocked(f);
        may_open_title = true;
    }
}

}  // namespace

// A read-only stream that takes the quote prefix of the title line off
// every later line that begins with as many quote marks ('>', '|'), with
// the blanks and tabs among and after them; a line with fewer marks passes
// as it is. In clear-signed text it also takes "- " off the start of a line
// (after the quote prefix), up to the line that opens the signature. So the
// decoder sees the archive text as it was before it was quoted or signed.
// Everything else passes unchanged. The stream is unbuffered: what its
// reader has not taken stays here, and text read ahead can be given back
// to be read again (the search for a next archive).
class LineFilter {
public:
    LineFilter(std::FILE* source, std::size_t marks, bool signed_text)
        : source_(source), marks_(marks), signed_(signed_text) {}

    static ssize_t read(void* cookie, char* buffer, std::size_t size) {
        return static_cast<LineFilter*>(cookie)->fill(buffer, size);
    }
    static int close(void* cookie) {
        auto* filter = static_cast<LineFilter*>(cookie);
        const int result = std::fclose(filter->source_);
        delete filter;
        return result;
    }

    // The characters come out again, before anything else.
    void give_back(const char* text, std::size_t n) { returned_.insert(returned_next_, text, n); }
    // A later title line's prefix: its marks are taken off as well, from
    // the line after it on.
    void add_marks(std::size_t marks) { marks_ += marks; }
    void set_signed() { signed_ = true; }
    bool idle() const { return marks_ == 0 && !signed_; }

private:
    ssize_t fill(char* buffer, std::size_t size) {
        std::size_t n = 0;
        if (returned_next_ < returned_.size()) {
            n = std::min(size, returned_.size() - returned_next_);
            std::memcpy(buffer, returned_.data() + returned_next_, n);
            returned_next_ += n;
            if (returned_next_ == returned_.size()) {
                returned_.clear();
                returned_next_ = 0;
            }
            return static_cast<ssize_t>(n);
        }
        if (idle() && held_next_ >= held_.size() && !reprocess_ && state_ == State::text) {
            n = std::fread(buffer, 1, size, source_);
            if (n > 0) at_line_start_ = is_line_end(buffer[n - 1]);
            if (n == 0 && std::ferror(source_)) return -1;
            return static_cast<ssize_t>(n);
        }
        while (n < size) {
            if (held_next_ < held_.size()) {  // the start of a line that did not go on with the prefix
                buffer[n++] = held_[held_next_++];
                continue;
            }
            held_.clear();
            held_next_ = 0;
            int c;
            if (reprocess_) {
                c = pending_;
                reprocess_ = false;
            } else {
                c = getc_unlocked(source_);
            }
            if (c == EOF) {
                // A prefix cut short or a "-" held back at the text's end
                // comes out; a whole prefix goes, as before a line end.
                if ((state_ == State::prefix && marks_seen_ < marks_) || (state_ == State::dash && !line_.empty())) {
                    release();
                    if (held_next_ < held_.size()) continue;
                }
                state_ = State::text;
                break;
            }
            if (state_ == State::text && !at_line_start_) {
                // The rest of a line passes as it is.
                for (;;) {
                    buffer[n++] = static_cast<char>(c);
                    if (is_line_end(c)) {
                        at_line_start_ = true;
                        break;
                    }
                    if (n == size || (c = getc_unlocked(source_)) == EOF) break;
                }
                if (c == EOF) break;  // met again by the next read
                continue;
            }
            if (!take(c, buffer, n)) {
                pending_ = c;
                reprocess_ = true;
            }
        }
        if (n == 0 && std::ferror(source_)) return -1;
        return static_cast<ssize_t>(n);
    }

    enum class State { text, prefix, dash, signature };

    // Hands the characters held back on as they came.
    void release() {
        held_ = line_;
        held_next_ = 0;
        line_.clear();
        marks_seen_ = 0;
        state_ = State::text;
    }

    // Takes c; false when c must be taken again (after held characters
    // were released).
    bool take(int c, char* buffer, std::size_t& n) {
        switch (state_) {
            case State::text:
                if (at_line_start_ && !is_line_end(c)) {
                    at_line_start_ = false;
                    line_.clear();
                    marks_seen_ = 0;
                    if (marks_ > 0) {
                        state_ = State::prefix;
                        return false;
                    }
                    if (signed_) {
                        state_ = State::dash;
                        return false;
                    }
                }
                buffer[n++] = static_cast<char>(c);
                if (is_line_end(c)) at_line_start_ = true;
                return true;
            case State::prefix:
                if (c == ' ' || c == '\t' || (is_quote_mark(c) && marks_seen_ < marks_)) {
                    line_ += static_cast<char>(c);
                    if (is_quote_mark(c)) ++marks_seen_;
                    return true;
                }
                if (marks_seen_ < marks_) {  // the reply's own text
                    release();
                    return false;
                }
                line_.clear();
                marks_seen_ = 0;
                state_ = signed_ ? State::dash : State::text;
                return false;
            case State::dash:
                // Right after the prefix: "- " is taken off; a line that
                // opens the signature ends the signed text.
                if (line_.empty() && c == '-') {
                    line_.assign(1, '-');  // not `= "-"`: GCC 12 at -O3 warns of it (a false -Wrestrict)
                    return true;
                }
                if (line_ == "-" && c == ' ') {
                    line_.clear();
                    state_ = State::text;
                    return true;
                }
                state_ = line_.empty() ? State::text : State::signature;
                if (state_ == State::signature) {
                    buffer[n++] = '-';
                    line_.clear();
                }
                return false;
            case State::signature: {
                // Compared with the rest of SIGNATURE_MARK after its first '-'.
                const std::size_t at = line_.size() + 1;
                if (at < sizeof SIGNATURE_MARK - 1 && c == SIGNATURE_MARK[at]) {
                    line_ += static_cast<char>(c);
                    buffer[n++] = static_cast<char>(c);
                    if (at + 1 == sizeof SIGNATURE_MARK - 1) signed_ = false;
                    return true;
                }
                line_.clear();
                state_ = State::text;
                return false;
            }
        }
        return true;
    }

    std::FILE* source_;
    std::size_t marks_;
    bool signed_;
    std::string returned_;
    std::size_t returned_next_ = 0;
    State state_ = State::text;
    bool at_line_start_ = true;
    std::string line_;  // the prefix characters of the line so far
    std::size_t marks_seen_ = 0;
    std::string held_;
    std::size_t held_next_ = 0;
    int pending_ = 0;
    bool reprocess_ = false;
};

namespace {

// Reads source through a line filter, which the stream then owns.
bool put_filter(TextStream& stream, std::size_t marks, bool signed_text) {
    auto* filter = new LineFilter(stream.file, marks, signed_text);
    std::FILE* filtered = fopencookie(filter, "r", {LineFilter::read, nullptr, nullptr, LineFilter::close});
    if (filtered == nullptr) {
        delete filter;
        return false;
    }
    setvbuf(filtered, nullptr, _IONBF, 0);
    stream.file = filtered;
    stream.filter = filter;
    return true;
}

// Blanks and tabs are not code characters and are ignored by the decoder
// anyway; only a prefix with '>' or '|' must be taken off, and "- " in
// signed text.
void filter_lines(TextStream& stream, const TitlePlace& place) {
    const std::size_t marks = quote_marks(place.prefix);
    if (stream.filter != nullptr) {
        stream.filter->add_marks(marks);
        if (place.signed_text) stream.filter->set_signed();
        return;
    }
    if (marks == 0 && !place.signed_text) return;
    put_filter(stream, marks, place.signed_text);
}
}  // namespace

int text_open(TextStream& stream, std::FILE* file, const char* title, const char* name) {
    stream = TextStream{file, 0, 0};
    std::fprintf(stream.file, ",%s%s\n", title, name);
    return 1;
}

namespace {
// Reads the title line after its ','; the title text (at most
// TITLE_ECHO_LIMIT characters after the ',') goes to found.text, of which
// the first found.length characters are the title without its line end.
void read_title(std::FILE* file, const TitlePlace& place, TitleLine& found) {
    std::string& echo = found.text;
    // At most 79 characters of the title; the rest of a longer line is
    // passed over so that decoding begins on the next line.
    echo = place.taken;
    int c = 0;
    bool lone_cr = false;
    while (echo.size() < TITLE_ECHO_LIMIT && (c = getc_unlocked(file)) != EOF) {
        echo += static_cast<char>(c);
        if (c == '\n') break;
        // A '\r' as the last character the echo takes is the title's own,
        // unless a '\n' follows it.
        if (c == '\r' && echo.size() < TITLE_ECHO_LIMIT) {
            const int d = getc_unlocked(file);
            if (d != EOF) std::ungetc(d, file);
            if (d != '\n') {
                lone_cr = true;
                break;
            }
        }
    }
    bool line_end_next = false;  // the echo stopped right before the line's '\n'
    if (echo.size() == TITLE_ECHO_LIMIT && c != '\n' && !lone_cr) {
        c = getc_unlocked(file);
        line_end_next = c == '\n';
        while (c != EOF && !is_line_end(c)) c = getc_unlocked(file);
    }
    // The title's own text ends before its line end, "\n", "\r\n" or a lone
    // "\r" (echoed as "\n"); the echo can have stopped between the two
    // characters of a "\r\n".
    if (lone_cr) echo.back() = '\n';
    std::size_t line_end = echo.size();
    if (line_end > 0 && echo[line_end - 1] == '\n') --line_end;
    if (line_end > 0 && echo[line_end - 1] == '\r' && (line_end < echo.size() || line_end_next)) --line_end;
    found.length = line_end;
}

// Opens the stream for reading up to the end of its title line; the title
// as read_title gives it. A saved mail message is read through the message
// decoder. False when the file ends before a title line.
bool open_at_title(TextStream& stream, std::FILE* file, TitleLine& found) {
    stream = TextStream{file, 0, 0};  // the read block starts empty
    stream.source_fd = fileno(file);
    stream.file = open_message_text(file, stream.notes);
    TitlePlace place;
    if (!find_title_line(stream.file, place, stream.notes != nullptr, true)) return false;
    read_title(stream.file, place, found);
    filter_lines(stream, place);
    return true;
}
}  // namespace

std::string TitleLine::shown() const {
    std::string shown(1, '\n');  // appended, not `"\n" + ...`: GCC 12 at -O3 warns of that (a false -Wrestrict)
    shown.append(shown_text(text.data(), length));
    shown.append(text, length, std::string::npos);
    shown.push_back('\n');
    return shown;
}

int text_open(TextStream& stream, std::FILE* file, TitleLine& found) {
    found = TitleLine{};
    return open_at_title(stream, file, found) ? 1 : -1;
}

int text_open(TextStream& stream, std::FILE* file, std::string& title) {
    TitleLine found;
    const int result = text_open(stream, file, found);
    if (result > 0) title = found.title();
    return result;
}

void text_detach_tape(TextStream& stream) {
    detail::give_back_run(stream);
    std::string rest(stream.block.chars.data() + stream.block.next, stream.block.end - stream.block.next);
    if (TextTape* const tape = stream.tape; tape != nullptr) {
        // What the tape holds beyond the block the stream took last.
        std::uint64_t at = std::max(tape->next, stream.block.start + stream.block.size);
        for (const auto& block : tape->blocks) {
            const std::uint64_t end = block->position + block->size;
            if (end <= at || block->position > at) continue;
            const auto from = static_cast<std::size_t>(at - block->position);
            rest.append(block->chars.data() + from, block->size - from);
            at = end;
        }
        stream.tape = nullptr;
    }
    stream.block.start += stream.block.end;
    stream.block.size = 0;
    stream.block.next = 0;
    stream.block.end = 0;
    stream.block.ended = false;
    if (rest.empty()) return;
    if (stream.filter == nullptr && !put_filter(stream, 0, false)) fatal_error("Out of memory", nullptr);
    stream.filter->give_back(rest.data(), rest.size());
    // The filter's stream may have met the end of the text already, which
    // stdio keeps: the text given back is read all the same.
    if (!std::ferror(stream.file)) std::clearerr(stream.file);
}

int text_open_next(TextStream& stream, TitleLine& found) {
    found = TitleLine{};
    text_detach_tape(stream);
    if (stream.file == nullptr) return -1;
    TitlePlace place;
    if (!find_title_line(stream.file, place, true, false)) return -1;
    read_title(stream.file, place, found);
    filter_lines(stream, place);
    stream.shift = 0;
    return 1;
}

int text_open_next(TextStream& stream, std::string& title) {
    TitleLine found;
    const int result = text_open_next(stream, found);
    if (result > 0) title = found.title();
    return result;
}

void text_leave_tape(TextStream& stream) { stream.tape = nullptr; }

int text_open(TextStream& stream, const char* path, const char* title, const char* name, TitleLine* found) {
    // "x": the new archive is always a fresh file; never reuse one that exists.
    std::FILE* file = std::fopen(path, title != nullptr ? "wx" : "r");
    if (file == nullptr) {
        stream.file = nullptr;
        return 0;
    }
    if (title != nullptr) return text_open(stream, file, title, name);
    TitleLine ignored;
    return text_open(stream, file, found != nullptr ? *found : ignored);
}

namespace {
// DECODE_OFFSET by (shift character - 33) & 3; the last entry is never used.
constexpr int SHIFT_CHARACTER_OFFSET[4] = {detail::DECODE_OFFSET[0], detail::DECODE_OFFSET[1], detail::DECODE_OFFSET[2],
                                           detail::DECODE_OFFSET[2]};

// Decodes the characters from next up to end into buffer until count bytes
// are there; returns how many it decoded, with next after the characters
// read and shift as they left it.
//
// No branch on the kind of character: in packed or binary data the shift
// changes at random. Every character writes at buffer[i], which only a
// code character then keeps; the offset a shift character brings is
// looked up by the character itself, so the chain from character to
// character is two conditional moves.
unsigned decode_text(const char*& next, const char* const end, std::uint8_t* buffer, unsigned count, unsigned& shift) {
    const char* p = next;
    unsigned s = shift;
    int offset = detail::decode_offset(s);
    unsigned i = 0;
    while (p != end && i < count) {
        const unsigned c = static_cast<unsigned char>(*p++);
        const bool is_shift = detail::is_shift_character(c);
        const int shift_offset = SHIFT_CHARACTER_OFFSET[(c - 33) & 3];
        buffer[i] = static_cast<std::uint8_t>(static_cast<int>(c) + offset);
        i += detail::is_code_character(c);
        s = is_shift ? c - 33 : s;
        offset = is_shift ? shift_offset : offset;
    }
    next = p;
    shift = s;
    return i;
}

}  // namespace

namespace detail {
// The block's next goes to the run's start when none was taken, and the
// whole block is in view again.
void give_back_run(TextStream& stream) {
    TextRun& run = stream.run;
    if (!run.active_) return;
    std::uint16_t at = run.text_;
    unsigned shift = run.shift_;
    for (unsigned taken = run.taken_; taken != 0;) {
        const unsigned c = static_cast<unsigned char>(stream.block.chars[at++]);
        if (detail::is_code_character(c)) {
            --taken;
        } else if (detail::is_shift_character(c)) {
            shift = c - 33;
        }
    }
    stream.block.next = at;
    stream.shift = static_cast<std::uint8_t>(shift);
    end_run(stream);
}

void end_run(TextStream& stream) {
    TextRun& run = stream.run;
    if (run.active_) {
        stream.block.end = run.read_end_;
        run.active_ = false;
    }
    run.taken_ = 0;
}

namespace {
// Keeps the first size characters of the stream's block, at position, on
// the tape.
void keep_block(TextTape& tape, const TextStream& stream, std::uint64_t position, std::size_t size) {
    if (size == 0) return;
    auto block = std::make_shared<TextBlock>();
    block->position = position;
    block->size = static_cast<std::uint16_t>(size);
    std::memcpy(block->chars.data(), stream.block.chars.data(), size);
    tape.blocks.push_back(std::move(block));
}

// Reads up to size characters of the stream's text into buffer. A line
// filter's stream is unbuffered (text given back to the filter must come
// out in its place), and stdio would fetch its characters one call at a
// time: so only the first goes through the stream, which also hands back
// a character put back with ungetc and keeps the end of the text and
// errors, and the rest comes from the filter in one call. Fewer than size
// may come before the end of the text; 0 at its end.
std::size_t read_text(TextStream& stream, char* buffer, std::size_t size) {
    if (stream.filter == nullptr || size < 2) return std::fread(buffer, 1, size, stream.file);
    const int first = getc_unlocked(stream.file);
    if (first == EOF) return 0;
    buffer[0] = static_cast<char>(first);
    // A failed read shows at the next one, through the stream.
    const ssize_t n = LineFilter::read(stream.filter, buffer + 1, size - 1);
    return 1 + (n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The next block of a stream that reads through tape.
std::size_t read_from_tape(TextStream& stream, TextTape& tape) {
    if (tape.next >= tape.end) return 0;
    if (tape.next < tape.kept_end()) {
        // The block that holds next: blocks are a few hundred at most, and
        // reads go on from the front.
        auto block = tape.blocks.begin();
        while ((*block)->position + (*block)->size <= tape.next) ++block;
        const TextBlock& b = **block;
        const auto from = static_cast<std::size_t>(tape.next - b.position);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size - from, tape.end - tape.next));
        std::memcpy(stream.block.chars.data(), b.chars.data() + from, n);
        tape.next += n;
        return n;
    }
    if (stream.file == nullptr) return 0;
    const std::size_t n = read_text(stream, stream.block.chars.data(), TEXT_READ_BLOCK);
    if (tape.recording) keep_block(tape, stream, tape.next, n);
    tape.next += n;
    return n;
}
}  // namespace

bool refill_text(TextStream& stream) {
    if (stream.run.active()) {
        give_back_run(stream);
        if (stream.block.next != stream.block.end) return true;
    }
    stream.block.start += stream.block.size;
    std::size_t n;
    if (TextTape* const tape = stream.tape; tape == nullptr) {
        n = read_text(stream, stream.block.chars.data(), TEXT_READ_BLOCK);
    } else {
        n = read_from_tape(stream, *tape);
    }
    stream.block.size = static_cast<std::uint16_t>(n);
    stream.block.next = 0;
    stream.block.end = static_cast<std::uint16_t>(n);
    if (n == 0) stream.block.ended = true;
    return n != 0;
}

}  // namespace detail

std::uint16_t text_decode_run(TextStream& stream, std::uint8_t* into, std::uint32_t limit) {
    detail::end_run(stream);
    if (limit == 0) return 0;
    const unsigned count = limit < TEXT_READ_BLOCK ? limit : TEXT_READ_BLOCK;
    for (;;) {
        if (stream.block.next == stream.block.end && !detail::refill_text(stream)) return 0;
        const std::uint16_t start = stream.block.next;
        const std::uint8_t start_shift = stream.shift;
        const char* next = stream.block.chars.data() + start;
        unsigned shift = start_shift;
        const unsigned got = decode_text(next, stream.block.chars.data() + stream.block.end, into, count, shift);
        stream.block.next = static_cast<std::uint16_t>(next - stream.block.chars.data());
        stream.shift = static_cast<std::uint8_t>(shift);
        if (got == 0) continue;  // only line ends and shifts were left in the block
        TextRun& run = stream.run;
        run.active_ = true;
        run.text_ = start;
        run.shift_ = start_shift;
        run.read_end_ = stream.block.end;
        run.taken_ = 0;
        stream.block.end = stream.block.next;
        return static_cast<std::uint16_t>(got);
    }
}

std::uint16_t text_read_available(std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    unsigned i = 0;
    while (i < count) {
        if (stream.block.next == stream.block.end && !detail::refill_text(stream)) break;
        // Decode from the block with the stream's fields in locals.
        const char* next = stream.block.chars.data() + stream.block.next;
        unsigned shift = stream.shift;
        i += decode_text(next, stream.block.chars.data() + stream.block.end, buffer + i, count - i, shift);
        stream.shift = static_cast<std::uint8_t>(shift);
        stream.block.next = static_cast<std::uint16_t>(next - stream.block.chars.data());
    }
    return static_cast<std::uint16_t>(i);
}

std::uint16_t text_read_bytes(std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    // Past the end of the text every byte reads as 255.
    for (std::uint16_t i = text_read_available(buffer, count, stream); i < count; ++i) buffer[i] = 255;
    return count;
}

namespace {
// Runs are encoded in two passes over a local buffer and handed to the
// stream in one block: first each byte's characters (its shift character
// when the shift changes, then its code character), written without a
// branch on the change, then the line ends after every TEXT_LINE_LENGTH-th
// character, as encode_byte places them.
constexpr std::uint16_t ENCODE_CHUNK = 8192;

// The shift a byte takes, by the byte alone: 0, 1 or 2, or KEEP_ZERO for
// the bytes 74..90, which stay in shift 0 when it is in force and take
// shift 1 otherwise. Only those bytes make the shift depend on the one
// before, so the chain from byte to byte is a compare, not a table load.
constexpr std::uint8_t KEEP_ZERO = 3;
constexpr auto SHIFT_CLASS = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto from_zero = detail::NEXT_SHIFT[0][b];
        const auto from_other = detail::NEXT_SHIFT[1][b];
        table[b] = from_zero == from_other ? from_zero : KEEP_ZERO;
    }
    return table;
}();

// The characters of the n bytes at buffer (each byte's shift character
// when the shift changes, then its code character) into out, from shift
// on, which is left after them; returns their end.
inline char* encode_run(const std::uint8_t* buffer, std::uint32_t n, unsigned& shift, bool forced, char* out) {
    unsigned s = shift;
    for (std::uint32_t i = 0; i < n; ++i) {
        const unsigned b = buffer[i];
        if (forced) s = SHIFT_NONE;
        const unsigned c = SHIFT_CLASS[b];
        const unsigned next = c == KEEP_ZERO ? unsigned{s != 0} : c;
        *out = static_cast<char>(33 + next);
        out += next != s;
        *out++ = static_cast<char>(static_cast<int>(b) + detail::CODE_OFFSET[next]);
        s = next;
    }
    shift = s;
    return out;
}

// Copies the n characters at from to line with a line end after each
// TEXT_LINE_LENGTH-th of the line begun at column, which is left after
// them; returns their end.
inline char* break_lines(const char* from, std::size_t n, int& column, char* line) {
    for (auto left = n; left != 0;) {
        const std::size_t k = std::min(left, static_cast<std::size_t>(TEXT_LINE_LENGTH - column));
        std::memcpy(line, from, k);
        line += k;
        from += k;
        left -= k;
        column += static_cast<int>(k);
        if (column == TEXT_LINE_LENGTH) {
            *line++ = '\n';
            column = 0;
        }
    }
    return line;
}

std::uint16_t write_encoded(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream, bool forced) {
    unsigned shift = stream.shift;
    int column = stream.column;
    char codes[2 * ENCODE_CHUNK];
    char text[2 * ENCODE_CHUNK + 2 * ENCODE_CHUNK / TEXT_LINE_LENGTH + 2];
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(count - done, ENCODE_CHUNK);
        const char* const end = encode_run(buffer + done, n, shift, forced, codes);
        const char* const line_end = break_lines(codes, static_cast<std::size_t>(end - codes), column, text);
        std::fwrite(text, 1, static_cast<std::size_t>(line_end - text), stream.file);
        done += n;
    }
    stream.shift = static_cast<std::uint8_t>(shift);
    stream.column = static_cast<std::int8_t>(column);
    return count;
}
}  // namespace

std::uint8_t text_encode_codes(const std::uint8_t* buffer, std::uint16_t count, std::uint8_t shift,
                               std::string& codes) {
    const std::size_t at = codes.size();
    codes.resize(at + 2 * std::size_t{count});
    unsigned s = shift;
    const char* const end = encode_run(buffer, count, s, false, codes.data() + at);
    codes.resize(static_cast<std::size_t>(end - codes.data()));
    return static_cast<std::uint8_t>(s);
}

void text_write_codes(std::string_view codes, std::uint8_t shift, TextStream& stream) {
    int column = stream.column;
    char text[2 * ENCODE_CHUNK + 2 * ENCODE_CHUNK / TEXT_LINE_LENGTH + 2];
    for (std::size_t done = 0; done < codes.size();) {
        const std::size_t n = std::min<std::size_t>(codes.size() - done, 2 * ENCODE_CHUNK);
        const char* const line_end = break_lines(codes.data() + done, n, column, text);
        std::fwrite(text, 1, static_cast<std::size_t>(line_end - text), stream.file);
        done += n;
    }
    stream.shift = shift;
    stream.column = static_cast<std::int8_t>(column);
}

std::uint16_t text_write_bytes(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    return write_encoded(buffer, count, stream, false);
}

std::uint16_t text_write_bytes_forced(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    return write_encoded(buffer, count, stream, true);
}

namespace {
// Passes over code characters of the block the stream holds, reading the
// next one when it is used up, until count of them are passed or the block
// ends, lowering count by those passed; from is set to where the passed
// characters begin. False when the text has ended. Whole stretches are
// counted without branches while they hold fewer than are still wanted,
// then one character at a time.
bool pass_codes_in_block(TextStream& stream, std::uint32_t& count, const unsigned char*& from) {
    constexpr long STRETCH = 64;
    if (stream.block.next == stream.block.end && !detail::refill_text(stream)) return false;
    from = reinterpret_cast<const unsigned char*>(stream.block.chars.data() + stream.block.next);
    const auto* const end = reinterpret_cast<const unsigned char*>(stream.block.chars.data() + stream.block.end);
    const unsigned char* p = from;
    while (end - p >= STRETCH) {
        unsigned codes = 0;
        for (long i = 0; i < STRETCH; ++i) codes += detail::is_code_character(p[i]);
        if (codes >= count) break;
        count -= codes;
        p += STRETCH;
    }
    while (p != end && count != 0) count -= detail::is_code_character(*p++);
    stream.block.next = static_cast<std::uint16_t>(reinterpret_cast<const char*>(p) - stream.block.chars.data());
    return true;
}
}  // namespace

std::uint16_t text_skip_codes(TextStream& stream, std::uint16_t count) {
    std::uint32_t left = count;
    const unsigned char* from = nullptr;
    while (left != 0 && pass_codes_in_block(stream, left, from)) {
    }
    return static_cast<std::uint16_t>(left);
}

std::uint32_t text_pass_codes(TextStream& stream, std::uint32_t count) {
    const unsigned char* from = nullptr;
    while (count != 0) {
        if (!pass_codes_in_block(stream, count, from)) return count;
        // The shift in force is that of the last shift character passed.
        const auto* const to = reinterpret_cast<const unsigned char*>(stream.block.chars.data() + stream.block.next);
        for (const unsigned char* q = to; q != from;) {
            if (detail::is_shift_character(*--q)) {
                stream.shift = static_cast<std::uint8_t>(*q - 33);
                break;
            }
        }
    }
    return 0;
}

std::uint64_t text_position(TextStream& stream) {
    detail::give_back_run(stream);
    return stream.block.start + stream.block.next;
}

void text_tape_attach(TextStream& stream, TextTape& tape) {
    detail::give_back_run(stream);
    if (tape.next >= tape.kept_end()) {
        // Kept from the block the stream holds on.
        tape.blocks.clear();
        detail::keep_block(tape, stream, stream.block.start, stream.block.size);
        tape.next = stream.block.start + stream.block.size;
    }
    tape.recording = true;
    stream.tape = &tape;
}

void text_seek(TextStream& stream, std::uint64_t position, std::uint8_t shift) {
    TextTape& tape = *stream.tape;
    assert(position >= tape.kept_start() && position <= tape.kept_end());
    detail::end_run(stream);
    stream.block.next = 0;
    stream.block.end = 0;
    stream.block.start = position;
    stream.block.size = 0;
    stream.block.ended = false;
    stream.shift = shift;
    tape.next = position;
}

void text_tape_forget(TextTape& tape, std::uint64_t position) {
    // next lies at or after position: the block that holds it stays.
    while (!tape.blocks.empty() && tape.blocks.front()->position + tape.blocks.front()->size <= position) {
        tape.blocks.pop_front();
    }
}

TextTape text_tape_part(const TextTape& tape, std::uint64_t from, std::uint64_t to) {
    assert(from >= tape.kept_start() && to <= tape.kept_end() && from <= to);
    // Parts are taken near the end of what is kept: looked for from there.
    TextTape part;
    for (auto block = tape.blocks.rbegin(); block != tape.blocks.rend() && (*block)->position + (*block)->size > from;
         ++block) {
        if ((*block)->position < to) part.blocks.push_front(*block);
    }
    part.next = from;
    part.end = to;
    part.recording = false;
    return part;
}

void text_open_part(TextStream& stream, TextTape& part, std::uint8_t shift) {
    stream.file = nullptr;
    stream.column = 0;
    stream.tape = &part;
    text_seek(stream, part.next, shift);
}

int text_close(TextStream& stream) {
    const int result = std::fclose(stream.file);
    stream.file = nullptr;
    stream.block.next = 0;
    stream.block.end = 0;
    stream.block.ended = false;
    detail::end_run(stream);
    return result == 0 ? 0 : -1;
}

}  // namespace jov
