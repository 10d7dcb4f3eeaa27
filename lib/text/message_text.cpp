// The MIME reader in front of the title search: see message_text.h.
//
// The text is taken a line at a time (LF, CR LF or a lone CR ends a line;
// a line longer than the input buffer comes in pieces, of which only the
// first is at a line start). At a line start the reader looks for the
// boundaries of the multiparts it is in (innermost first: a boundary of an
// outer one ends the inner ones as well) and, in an mbox, for the "From "
// line after an empty line that starts the next message. Everything else
// belongs to the entity being read: its header block, its body (decoded by
// its Content-Transfer-Encoding and passed on when its type is searched),
// or a stretch that is passed over (a preamble, an epilogue, a part not
// searched).
#include "text/message_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <sys/types.h>

namespace jov {

namespace {

constexpr std::size_t INPUT_BUFFER = 64 << 10;
// The blanks of quoted-printable text held until what follows them shows
// whether they end the line (and are dropped): at most this many.
constexpr std::size_t QP_BLANKS_HELD = INPUT_BUFFER / 2;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The line's text without its line end.
std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A header field's first line: a name of printable characters but ':'
// and blank, then ':'.
bool is_field_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] != ':') {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c <= 32 || c >= 127) return false;
        ++i;
    }
    return i > 0 && i < line.size();
}

bool is_mbox_from_line(std::string_view line) { return line.substr(0, 5) == "From "; }

// Drops the comments "(...)" of a structured header value, outside quotes.
std::string without_comments(std::string_view value) {
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            out += c;
            if (c == '\\' && i + 1 < value.size()) {
                out += value[++i];
            } else if (c == '"') {
                quoted = false;
            }
        } else if (depth > 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
            }
        } else if (c == '(') {
            depth = 1;
        } else {
            if (c == '"') quoted = true;
            out += c;
        }
    }
    return out;
}

// What a part's header block says about its body.
struct EntityHeaders {
    std::string type = "text/plain";  // type/subtype, in small letters
    std::string encoding;             // the Content-Transfer-Encoding, small letters, "" when absent
    std::string boundary;             // the multipart's boundary parameter, as given
    bool has_type = false;
};

// Reads the Content-Type and Content-Transfer-Encoding fields of a header
// block (field names in any case, values folded over several lines,
// parameters quoted or not). The first of each field counts.
EntityHeaders parse_headers(std::string_view block, const char* default_type) {
    EntityHeaders h;
    h.type = default_type;
    // Unfolded fields.
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = pos;
        while (end < block.size() && block[end] != '\n' && block[end] != '\r') ++end;
        const std::string_view line = block.substr(pos, end - pos);
        if (end < block.size() && block[end] == '\r' && end + 1 < block.size() && block[end + 1] == '\n') ++end;
        pos = end + 1;
        if (!line.empty() && is_blank(line[0]) && !fields.empty()) {
            fields.back() += line;
        } else if (!line.empty()) {
            fields.emplace_back(line);
        }
    }
    bool type_seen = false;
    bool encoding_seen = false;
    for (const std::string& field : fields) {
        const std::size_t colon = field.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(trimmed(std::string_view(field).substr(0, colon)));
        const std::string value = without_comments(std::string_view(field).substr(colon + 1));
        if (name == "content-transfer-encoding" && !encoding_seen) {
            encoding_seen = true;
            h.encoding = lower(trimmed(value));
        } else if (name == "content-type" && !type_seen) {
            type_seen = true;
            const std::size_t semicolon = value.find(';');
            std::string type = lower(trimmed(std::string_view(value).substr(0, semicolon)));
            type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return is_blank(c); }), type.end());
            if (type.find('/') == std::string::npos) continue;  // not a type: the default stays
            h.type = type;
            h.has_type = true;
            // Parameters: name=value or name="quoted \" value".
            std::size_t at = semicolon;
            while (at != std::string::npos && at < value.size()) {
                ++at;
                const std::size_t equals = value.find('=', at);
                if (equals == std::string::npos) break;
                const std::string param = lower(trimmed(std::string_view(value).substr(at, equals - at)));
                std::size_t v = equals + 1;
                while (v < value.size() && is_blank(value[v])) ++v;
                std::string param_value;
                if (v < value.size() && value[v] == '"') {
                    ++v;
                    while (v < value.size() && value[v] != '"') {
                        if (value[v] == '\\' && v + 1 < value.size()) ++v;
                        param_value += value[v++];
                    }
                    at = value.find(';', v);
                } else {
                    at = value.find(';', v);
                    param_value = trimmed(std::string_view(value).substr(v, at == std::string::npos ? at : at - v));
                }
                if (param == "boundary" && h.boundary.empty()) h.boundary = param_value;
            }
        }
    }
    return h;
}

bool is_multipart(const EntityHeaders& h) { return h.type.rfind("multipart/", 0) == 0 && !h.boundary.empty(); }
bool is_message(const EntityHeaders& h) { return h.type == "message/rfc822" || h.type == "message/global"; }
bool is_searched(const std::string& type) {
    return type != "text/html" && type.rfind("image/", 0) != 0 && type.rfind("audio/", 0) != 0 &&
           type.rfind("video/", 0) != 0;
}

enum class Encoding { identity, quoted_printable, base64 };

Encoding encoding_of(const std::string& name) {
    if (name == "quoted-printable") return Encoding::quoted_printable;
    if (name == "base64") return Encoding::base64;
    return Encoding::identity;  // 7bit, 8bit, binary, and what is not known
}

// The value of each base64 character; PAD for '=', SPACE for what may stand
// between them (line ends, blanks), BAD for every other byte.
constexpr std::uint8_t B64_PAD = 64, B64_SPACE = 65, B64_BAD = 66;
constexpr auto BASE64_VALUE = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = B64_BAD;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    t['='] = B64_PAD;
    for (unsigned char c : {' ', '\t', '\r', '\n', '\f', '\v'}) t[c] = B64_SPACE;
    return t;
}();

// The characters that end a run of quoted-printable text taken as it is.
constexpr auto QP_SPECIAL = [] {
    std::array<bool, 256> t{};
    t['='] = t[' '] = t['\t'] = true;
    return t;
}();

// The value of each hex digit, in either case; HEX_BAD for every other byte.
constexpr std::uint8_t HEX_BAD = 0xFF;
constexpr auto HEX_VALUE = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = HEX_BAD;
    for (std::uint8_t i = 0; i < 10; ++i) t['0' + i] = i;
    for (std::uint8_t i = 0; i < 6; ++i) t['A' + i] = t['a' + i] = static_cast<std::uint8_t>(10 + i);
    return t;
}();

std::uint8_t hex_value(char c) { return HEX_VALUE[static_cast<unsigned char>(c)]; }

// The length of the line at start, without its line end (LF or CR): left
// when none is there.
std::size_t line_length(const char* start, std::size_t left) {
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', left));
    const std::size_t before_lf = lf != nullptr ? static_cast<std::size_t>(lf - start) : left;
    const auto* cr = static_cast<const char*>(std::memchr(start, '\r', before_lf));
    return cr != nullptr ? static_cast<std::size_t>(cr - start) : before_lf;
}

class MessageDecoder {
public:
    MessageDecoder(std::FILE* source, std::string head, bool decode, std::shared_ptr<MessageNotes> notes)
        : source_(source), decode_(decode), notes_(std::move(notes)) {
        input_.resize(std::max(INPUT_BUFFER, head.size()));
        std::memcpy(input_.data(), head.data(), head.size());
        input_end_ = head.size();
        if (decode_) begin_message();
    }

    static ssize_t read(void* cookie, char* buffer, std::size_t size) {
        return static_cast<MessageDecoder*>(cookie)->fill(buffer, size);
    }
    static int close(void* cookie) {
        auto* decoder = static_cast<MessageDecoder*>(cookie);
        const int result = decoder->source_ != nullptr ? std::fclose(decoder->source_) : 0;
        delete decoder;
        return result;
    }

private:
    enum class State { headers, body, skip };
    struct Level {
        std::string delimiter;  // "--" and the boundary
        std::string path;       // the multipart's own position, "" at the top
        std::size_t parts = 0;  // parts begun so far
        std::size_t depth = 0;  // the nesting of the multipart entity
        bool digest = false;    // parts default to message/rfc822
    };

    ssize_t fill(char* buffer, std::size_t size) {
        if (!decode_) {
            std::size_t n = 0;
            if (input_next_ < input_end_) {
                n = std::min(size, input_end_ - input_next_);
                std::memcpy(buffer, input_.data() + input_next_, n);
                input_next_ += n;
                return static_cast<ssize_t>(n);
            }
            if (source_ == nullptr) return 0;
            n = std::fread(buffer, 1, size, source_);
            if (n == 0 && std::ferror(source_)) return -1;
            return static_cast<ssize_t>(n);
        }
        // The lines are decoded straight into buffer; what a line makes
        // beyond its end waits in output_ for the next call.
        sink_ = buffer;
        sink_end_ = buffer + size;
        for (;;) {
            if (output_next_ < output_.size()) {
                const std::size_t n =
                    std::min(static_cast<std::size_t>(sink_end_ - sink_), output_.size() - output_next_);
                std::memcpy(sink_, output_.data() + output_next_, n);
                sink_ += n;
                output_next_ += n;
                if (output_next_ < output_.size()) break;
                output_.clear();
                output_next_ = 0;
            }
            if (sink_ == sink_end_ || finished_) break;
            step();
        }
        const auto n = static_cast<std::size_t>(sink_ - buffer);
        sink_ = sink_end_ = nullptr;
        if (n == 0 && failed_) return -1;
        return static_cast<ssize_t>(n);
    }

    // Room for up to bound bytes of output: in the caller's buffer while
    // nothing waits in output_ and the bound fits, else at output_'s end.
    // commit then takes the bytes written there.
    char* reserve(std::size_t bound) {
        reserved_direct_ = output_.empty() && static_cast<std::size_t>(sink_end_ - sink_) >= bound;
        if (reserved_direct_) return sink_;
        reserved_at_ = output_.size();
        output_.resize(reserved_at_ + bound);
        return output_.data() + reserved_at_;
    }
    void commit(const char* start, std::size_t n) {
        if (reserved_direct_) {
            sink_ += n;
        } else {
            output_.resize(reserved_at_ + n);
        }
        if (n == 0) return;
        emitted_ = true;
        last_ = start[n - 1];
    }

    // Moves what is left of the input to its front and reads more text
    // after it; source_ended_ once the source gives nothing more. Pointers
    // into the input taken before are then stale.
    void refill() {
        if (source_ == nullptr) source_ended_ = true;
        if (source_ended_) return;
        if (input_next_ > 0) {
            std::memmove(input_.data(), input_.data() + input_next_, input_end_ - input_next_);
            input_end_ -= input_next_;
            input_next_ = 0;
        }
        const std::size_t have = input_end_;
        const std::size_t room = std::max(INPUT_BUFFER, have + 1) - have;
        if (input_.size() < have + room) input_.resize(have + room);
        const std::size_t n = std::fread(input_.data() + have, 1, room, source_);
        input_end_ = have + n;
        if (n == 0) {
            source_ended_ = true;
            if (std::ferror(source_)) failed_ = true;
        }
    }

    // One line, or one piece of a long line, through the entity machine.
    void step() {
        for (;;) {
            const char* const start = input_.data() + input_next_;
            const std::size_t left = input_end_ - input_next_;
            const std::size_t i = line_length(start, left);
            if (i < left) {
                std::size_t end = i + 1;
                if (start[i] == '\r') {
                    if (end == left && !source_ended_) {  // a '\n' may follow in the next read
                        refill();
                        continue;  // refill moves the text to the front of input_
                    }
                    if (end < left && start[end] == '\n') ++end;
                }
                input_next_ += end;
                line(std::string_view(start, end), std::string_view(start, i), true);
                return;
            }
            if (left < INPUT_BUFFER && !source_ended_) {
                refill();
                continue;
            }
            if (left == 0) {
                end_message();
                finished_ = true;
                return;
            }
            input_next_ += left;  // a piece without its line end
            line(std::string_view(start, left), std::string_view(start, left), false);
            return;
        }
    }

    void note(const std::string& what) { notes_->lines.push_back(what); }

    std::string part_name() const {
        std::string name = "part " + (path_.empty() ? std::string("1") : path_);
        if (mbox_) name += " of message " + std::to_string(messages_);
        return name + " (" + type_ + ")";
    }

    void begin_message() {
        ++messages_;
        levels_.clear();
        path_.clear();
        depth_ = 0;
        parts_ = 0;
        parts_exhausted_ = false;
        start_headers("text/plain");
    }

    void start_headers(const char* default_type) {
        state_ = State::headers;
        header_.clear();
        header_overflow_ = false;
        default_type_ = default_type;
    }

    void end_message() {
        end_leaf();
        levels_.clear();
        state_ = State::skip;
    }

    // A line with its line end (whole) and without it (text); at_start is
    // false for the later pieces of a long line.
    void line(std::string_view whole, std::string_view text, bool has_end) {
        const bool at_start = line_start_;
        line_start_ = has_end;
        if (at_start) {
            if (mbox_at_start_) {
                mbox_at_start_ = false;
                mbox_ = is_mbox_from_line(text);
                if (mbox_) {
                    previous_empty_ = false;
                    return;
                }
            }
            if (mbox_ && previous_empty_ && is_mbox_from_line(text)) {
                end_message();
                begin_message();
                previous_empty_ = false;
                return;
            }
            if (text.size() >= 2 && text[0] == '-' && text[1] == '-' && !levels_.empty() && boundary(text)) {
                previous_empty_ = false;
                return;
            }
        }
        previous_empty_ = at_start && has_end && text.empty();
        switch (state_) {
            case State::headers:
                header_line(whole, text, at_start, has_end);
                break;
            case State::body:
                body(whole, text, has_end);
                break;
            case State::skip:
                break;
        }
    }

    bool boundary(std::string_view text) {
        std::string_view t = text;
        while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
        for (std::size_t k = levels_.size(); k-- > 0;) {
            Level& level = levels_[k];
            if (t.substr(0, level.delimiter.size()) != level.delimiter) continue;
            const std::string_view rest = t.substr(level.delimiter.size());
            const bool closing = rest == "--";
            if (!rest.empty() && !closing) continue;
            end_leaf();
            levels_.resize(k + 1);
            if (closing) {
                levels_.pop_back();
                state_ = State::skip;  // the epilogue
                return true;
            }
            depth_ = level.depth + 1;
            if (parts_exhausted_) {
                state_ = State::skip;
                return true;
            }
            if (++parts_ > MESSAGE_PART_LIMIT) {
                parts_exhausted_ = true;
                note("Too many parts in one message; those after part " + path_ + " not read");
                state_ = State::skip;
                return true;
            }
            ++level.parts;
            path_ = (level.path.empty() ? "" : level.path + ".") + std::to_string(level.parts);
            start_headers(level.digest ? "message/rfc822" : "text/plain");
            return true;
        }
        return false;
    }

    void header_line(std::string_view whole, std::string_view text, bool at_start, bool has_end) {
        if (at_start && has_end && text.empty()) {
            start_body();
            return;
        }
        if (at_start && header_.empty() && !is_field_line(text)) {
            // A part without a header block: its body begins here.
            start_body();
            if (state_ == State::body) body(whole, text, has_end);
            return;
        }
        if (header_overflow_) return;
        if (header_.size() + whole.size() > MESSAGE_HEADER_LIMIT) {
            header_overflow_ = true;
            note("Header block too long in part " + (path_.empty() ? std::string("1") : path_) +
                 (mbox_ ? " of message " + std::to_string(messages_) : std::string()) + "; the part not read");
            return;
        }
        header_.append(whole);
    }

    void start_body() {
        const EntityHeaders h = parse_headers(header_, default_type_);
        header_.clear();
        type_ = h.type;
        if (header_overflow_) {
            state_ = State::skip;
            return;
        }
        if (is_multipart(h) || is_message(h)) {
            if (depth_ + 1 >= MESSAGE_NESTING_LIMIT || h.boundary.size() > MESSAGE_BOUNDARY_LIMIT) {
                note("Parts nested too deeply in " + part_name() + "; what it holds not read");
                state_ = State::skip;
                return;
            }
            if (is_multipart(h)) {
                levels_.push_back(Level{"--" + h.boundary, path_, 0, depth_, h.type == "multipart/digest"});
                state_ = State::skip;  // the preamble
            } else {
                ++depth_;
                start_headers("text/plain");
            }
            return;
        }
        state_ = State::body;
        searched_ = is_searched(h.type);
        encoding_ = encoding_of(h.encoding);
        emitted_ = false;
        bad_ = false;
        qp_escape_ = 0;
        qp_blanks_.clear();
        b64_count_ = 0;
        b64_bits_ = 0;
        b64_stopped_ = false;
    }

    void emit(const char* p, std::size_t n) {
        char* const out = reserve(n);
        std::memcpy(out, p, n);
        commit(out, n);
    }

    // Ends the body being read: what a decoder still holds, and a line end
    // so that the next part begins a line of its own.
    void end_leaf() {
        if (state_ != State::body) return;
        state_ = State::skip;
        if (!searched_) return;
        char* const out = reserve(4);
        std::size_t n = 0;
        if (encoding_ == Encoding::quoted_printable) {
            if (qp_escape_ == 2) bad_qp_escape(out, n);
        } else if (encoding_ == Encoding::base64 && !b64_stopped_ && b64_count_ != 0) {
            b64_partial(out, n);
            note("Base64 text cut short in " + part_name());
        }
        commit(out, n);
        if (emitted_ && last_ != '\n' && last_ != '\r') emit("\n", 1);
    }

    void body(std::string_view whole, std::string_view text, bool has_end) {
        if (!searched_) return;
        switch (encoding_) {
            case Encoding::identity:
                emit(whole.data(), whole.size());
                break;
            case Encoding::quoted_printable:
                quoted_printable(text, has_end);
                break;
            case Encoding::base64:
                base64(whole);
                break;
        }
    }

    // The '=' of an escape that is not one, and its hex digit if it had
    // one, go out as they stand.
    void bad_qp_escape(char* out, std::size_t& n) {
        if (!bad_) note("Bad quoted-printable escape in " + part_name() + "; kept as it stands");
        bad_ = true;
        out[n++] = '=';
        if (qp_escape_ == 2) out[n++] = qp_high_;
        qp_escape_ = 0;
    }

    // qp_escape_: 0 none, 1 after '=', 2 after '=' and one hex digit, 3
    // after '=' and blanks (a soft line break with blanks added after it).
    //
    // Each byte of the line makes at most one of output; what is held from
    // a piece before (blanks, an escape begun) and the line end add to
    // that. Outside an escape and held blanks, the text up to the next '='
    // goes out as it is, but for the blanks at the line's end, and an
    // escape of two hex digits is decoded at once; the rest goes a byte at
    // a time. A run longer than held blanks may be (half the input buffer,
    // only in a piece of a very long line) also goes a byte at a time.
    void quoted_printable(std::string_view text, bool has_end) {
        char* const out = reserve(text.size() + qp_blanks_.size() + 3);
        std::size_t n = 0;
        const auto put_blanks = [&] {
            std::memcpy(out + n, qp_blanks_.data(), qp_blanks_.size());
            n += qp_blanks_.size();
            qp_blanks_.clear();
        };
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p != end) {
            if (qp_escape_ == 0 && qp_blanks_.empty()) {
                const auto* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
                const char* const stop = equals != nullptr ? equals : end;
                if (static_cast<std::size_t>(stop - p) <= QP_BLANKS_HELD) {
                    const char* kept = stop;
                    if (equals == nullptr) {
                        while (kept != p && is_blank(kept[-1])) --kept;
                    }
                    std::memcpy(out + n, p, static_cast<std::size_t>(kept - p));
                    n += static_cast<std::size_t>(kept - p);
                    if (equals == nullptr) {
                        qp_blanks_.assign(kept, end);
                        break;
                    }
                    p = equals;
                    if (end - p >= 3) {
                        const std::uint8_t high = hex_value(p[1]), low = hex_value(p[2]);
                        if ((high | low) < 16) {
                            out[n++] = static_cast<char>(high << 4 | low);
                            p += 3;
                            continue;
                        }
                    }
                } else {
                    while (p != end && !QP_SPECIAL[static_cast<unsigned char>(*p)]) out[n++] = *p++;
                    if (p == end) break;
                }
            }
            const char c = *p++;
            if (qp_escape_ != 0 && qp_in_escape(c, out, n)) continue;
            if (c == '=') {
                put_blanks();
                qp_escape_ = 1;
            } else if (is_blank(c)) {
                if (qp_blanks_.size() < QP_BLANKS_HELD) qp_blanks_ += c;
            } else {
                put_blanks();
                out[n++] = c;
            }
        }
        if (has_end) qp_line_end(out, n);
        commit(out, n);
    }

    // A byte while an escape is open: true when the escape takes it;
    // otherwise the escape is broken (its characters go out as they came)
    // and c is read as an ordinary byte.
    bool qp_in_escape(char c, char* out, std::size_t& n) {
        if (qp_escape_ == 1) {
            if (hex_value(c) != HEX_BAD) {
                qp_escape_ = 2;
                qp_high_ = c;
                return true;
            }
            if (is_blank(c)) {
                qp_escape_ = 3;
                return true;
            }
        } else if (qp_escape_ == 2) {
            if (hex_value(c) != HEX_BAD) {
                out[n++] = static_cast<char>(hex_value(qp_high_) << 4 | hex_value(c));
                qp_escape_ = 0;
                return true;
            }
        } else {
            if (is_blank(c)) return true;
            qp_escape_ = 0;
        }
        bad_qp_escape(out, n);
        return false;
    }

    // The end of a line: blanks at its end were added on the way; '='
    // there is a soft line break.
    void qp_line_end(char* out, std::size_t& n) {
        qp_blanks_.clear();
        if (qp_escape_ == 1 || qp_escape_ == 3) {
            qp_escape_ = 0;
        } else {
            if (qp_escape_ == 2) bad_qp_escape(out, n);
            out[n++] = '\n';
        }
    }

    // What the characters of an unfinished group give: two one byte, three
    // two.
    void b64_partial(char* out, std::size_t& n) {
        if (b64_count_ == 2) out[n++] = static_cast<char>(b64_bits_ >> 4);
        if (b64_count_ == 3) {
            out[n++] = static_cast<char>(b64_bits_ >> 10);
            out[n++] = static_cast<char>(b64_bits_ >> 2);
        }
        b64_count_ = 0;
        b64_bits_ = 0;
    }

    // Each base64 character makes less than one byte; the characters of a
    // group begun in a piece before add at most three.
    void base64(std::string_view chunk) {
        if (b64_stopped_) return;
        const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
        const auto* const end = p + chunk.size();
        char* const out = reserve(chunk.size() + 3);
        std::size_t n = 0;
        while (p != end) {
            if (b64_count_ == 0) {
                // Whole groups of four at once.
                while (end - p >= 4) {
                    const unsigned a = BASE64_VALUE[p[0]], b = BASE64_VALUE[p[1]], c = BASE64_VALUE[p[2]],
                                   d = BASE64_VALUE[p[3]];
                    if ((a | b | c | d) >= 64) break;
                    const unsigned v = a << 18 | b << 12 | c << 6 | d;
                    out[n] = static_cast<char>(v >> 16);
                    out[n + 1] = static_cast<char>(v >> 8);
                    out[n + 2] = static_cast<char>(v);
                    n += 3;
                    p += 4;
                }
                if (p == end) break;
            }
            const unsigned v = BASE64_VALUE[*p++];
            if (v < 64) {
                b64_bits_ = b64_bits_ << 6 | v;
                if (++b64_count_ == 4) {
                    out[n++] = static_cast<char>(b64_bits_ >> 16);
                    out[n++] = static_cast<char>(b64_bits_ >> 8);
                    out[n++] = static_cast<char>(b64_bits_);
                    b64_count_ = 0;
                    b64_bits_ = 0;
                }
            } else if (v == B64_PAD) {
                if (b64_count_ == 1) {
                    note("Base64 text cut short in " + part_name());
                    b64_count_ = 0;
                    b64_bits_ = 0;
                } else if (b64_count_ >= 2) {
                    b64_partial(out, n);
                }
            } else if (v == B64_BAD) {
                note("Bad base64 character in " + part_name() + "; read up to it");
                b64_stopped_ = true;
                b64_count_ = 0;
                break;
            }
        }
        commit(out, n);
    }

    std::FILE* source_;
    bool decode_;
    std::shared_ptr<MessageNotes> notes_;
    std::vector<char> input_;  // the text not yet taken is input_[input_next_, input_end_)
    std::size_t input_next_ = 0;
    std::size_t input_end_ = 0;
    bool source_ended_ = false;
    bool failed_ = false;    // the source reported an error
    bool finished_ = false;  // all of the source is decoded
    std::string output_;     // decoded beyond the end of the caller's buffer
    std::size_t output_next_ = 0;
    char* sink_ = nullptr;  // the caller's buffer: where the next byte goes, and its end
    char* sink_end_ = nullptr;
    bool reserved_direct_ = false;
    std::size_t reserved_at_ = 0;

    bool line_start_ = true;
    bool previous_empty_ = true;
    bool mbox_at_start_ = true;
    bool mbox_ = false;
    std::size_t messages_ = 0;
    std::vector<Level> levels_;
    std::string path_;
    std::size_t depth_ = 0;
    std::size_t parts_ = 0;
    bool parts_exhausted_ = false;

    State state_ = State::skip;
    std::string header_;
    bool header_overflow_ = false;
    const char* default_type_ = "text/plain";
    std::string type_ = "text/plain";
    bool searched_ = false;
    Encoding encoding_ = Encoding::identity;
    bool emitted_ = false;
    char last_ = '\n';
    bool bad_ = false;
    int qp_escape_ = 0;
    char qp_high_ = 0;
    std::string qp_blanks_;
    unsigned b64_count_ = 0;
    std::uint32_t b64_bits_ = 0;
    bool b64_stopped_ = false;
};

// What the start of a text is.
enum class TextKind { plain, message, mbox };

// Reads the header block at the start of file into head (up to its empty
// line, at most MESSAGE_HEADER_LIMIT bytes) and says what the text is: an
// mbox, a message whose top-level headers ask for decoding, or anything
// else (read as it stands).
TextKind read_head(std::FILE* file, std::string& head) {
    std::string line;
    bool first = true;
    for (;;) {
        line.clear();
        int c;
        while ((c = getc_unlocked(file)) != EOF) {
            line += static_cast<char>(c);
            if (c == '\n') break;
            if (c == '\r') {
                const int d = getc_unlocked(file);
                if (d == '\n') {
                    line += '\n';
                } else if (d != EOF) {
                    std::ungetc(d, file);
                }
                break;
            }
            if (head.size() + line.size() > MESSAGE_HEADER_LIMIT) break;
        }
        head += line;
        const std::string_view text = without_line_end(line);
        if (first) {
            first = false;
            if (is_mbox_from_line(text)) return TextKind::mbox;
            if (!is_field_line(text)) return TextKind::plain;
            continue;
        }
        if (c == EOF || head.size() > MESSAGE_HEADER_LIMIT) return TextKind::plain;
        if (text.empty()) break;  // the header block's end
        if (!is_field_line(text) && !is_blank(text[0])) return TextKind::plain;
    }
    const EntityHeaders h = parse_headers(head, "text/plain");
    const Encoding encoding = encoding_of(h.encoding);
    return is_multipart(h) || is_message(h) || encoding != Encoding::identity ? TextKind::message : TextKind::plain;
}

}  // namespace

std::FILE* open_message_text(std::FILE* file, std::shared_ptr<MessageNotes>& notes) {
    notes.reset();
    const int first = getc_unlocked(file);
    if (first == EOF) return file;
    std::ungetc(first, file);
    // An archive's title line, or a byte-order mark before one: no message.
    if (first == ',' || first == 0xEF) return file;
    const off_t start = ftello(file);
    std::string head;
    const TextKind kind = read_head(file, head);
    if (kind == TextKind::plain && start >= 0 && fseeko(file, start, SEEK_SET) == 0) return file;
    if (kind != TextKind::plain) notes = std::make_shared<MessageNotes>();
    auto* decoder = new MessageDecoder(file, std::move(head), kind != TextKind::plain, notes);
    std::FILE* decoded = fopencookie(decoder, "r", {MessageDecoder::read, nullptr, nullptr, MessageDecoder::close});
    if (decoded == nullptr) {
        delete decoder;
        notes.reset();
        return file;  // cannot happen but for lack of memory; the text is then read as it is
    }
    return decoded;
}

std::string decoded_message_text(const std::string& text, MessageNotes& notes) {
    auto shared = std::make_shared<MessageNotes>();
    std::string result;
    std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (text.empty() || file == nullptr) {
        if (file != nullptr) std::fclose(file);
        return text;
    }
    std::shared_ptr<MessageNotes> used;
    std::FILE* stream = open_message_text(file, used);
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) result.append(buffer, n);
    std::fclose(stream);
    if (used) notes = *used;
    return result;
}

}  // namespace jov
