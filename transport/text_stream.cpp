// The seven-bit transport's block operations, title line and stream opening.
// The single-byte encoder and decoder are inline in transport.h.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>

#include "jov/transport.h"

namespace jov {

TextStream archive_in{nullptr, 0, 0};
TextStream archive_out{nullptr, 0, 0};

namespace {
constexpr int TITLE_ECHO_LIMIT = 79;

// A quoted or indented title line: up to PREFIX_LIMIT of these characters
// before TITLE_MARK. Any line that begins with ',' is a title line too.
constexpr std::size_t PREFIX_LIMIT = 16;
constexpr char TITLE_MARK[] = ",JOV e-mailable archive:";
constexpr std::size_t TITLE_MARK_LENGTH = sizeof TITLE_MARK - 1;

bool is_prefix_char(int c) { return c == ' ' || c == '\t' || c == '>' || c == '|'; }

// Where the title line was found: the prefix before its ',' and the title
// characters that finding it has already consumed.
struct TitlePlace {
    std::string prefix;
    std::string taken;
};

// Finds the title line: the first line that begins with ',', or with a
// prefix of blanks, tabs, '>' and '|' and then TITLE_MARK (a reply quotes
// every line, a mail client may indent it). A UTF-8 byte-order mark at the
// very start of the text is passed over. Leaves the stream after the ','.
// Returns false at the end of the file.
bool find_title_line(std::FILE* f, TitlePlace& place) {
    int c = getc_unlocked(f);
    bool may_open_title = true;  // false for a line that began with a broken mark
    if (c == 0xEF) {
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
                if (place.prefix.empty()) return true;
                std::size_t matched = 1;
                while (matched < TITLE_MARK_LENGTH && (c = getc_unlocked(f)) == TITLE_MARK[matched]) ++matched;
                if (matched == TITLE_MARK_LENGTH) {
                    place.taken.assign(TITLE_MARK + 1, TITLE_MARK_LENGTH - 1);
                    return true;
                }
            }
        }
        while (c != '\n' && c != EOF) c = getc_unlocked(f);
        if (c == EOF) return false;
        c = getc_unlocked(f);
        may_open_title = true;
    }
}

// A read-only stream that removes the prefix of a quoted title line from
// the start of every line that begins with it. Lines without it pass
// unchanged, and so does everything else, so the decoder sees the archive
// text as it was before it was quoted.
class PrefixFilter {
public:
    PrefixFilter(std::FILE* source, std::string prefix) : source_(source), prefix_(std::move(prefix)) {}

    static ssize_t read(void* cookie, char* buffer, std::size_t size) {
        return static_cast<PrefixFilter*>(cookie)->fill(buffer, size);
    }
    static int close(void* cookie) {
        auto* filter = static_cast<PrefixFilter*>(cookie);
        const int result = std::fclose(filter->source_);
        delete filter;
        return result;
    }

private:
    ssize_t fill(char* buffer, std::size_t size) {
        std::size_t n = 0;
        while (n < size) {
            if (held_ < held_end_) {  // prefix characters of a line that did not go on with the prefix
                buffer[n++] = prefix_[held_++];
                continue;
            }
            const int c = getc_unlocked(source_);
            if (c == EOF) {
                if (matched_ > 0) {
                    release_matched();
                    continue;
                }
                break;
            }
            if (matching_) {
                if (static_cast<char>(c) == prefix_[matched_]) {
                    if (++matched_ == prefix_.size()) {
                        matching_ = false;
                        matched_ = 0;
                    }
                    continue;
                }
                matching_ = false;
                release_matched();
                std::ungetc(c, source_);
                continue;
            }
            buffer[n++] = static_cast<char>(c);
            if (c == '\n') {
                matching_ = true;
                matched_ = 0;
            }
        }
        if (n == 0 && std::ferror(source_)) return -1;
        return static_cast<ssize_t>(n);
    }

    void release_matched() {
        held_ = 0;
        held_end_ = matched_;
        matched_ = 0;
        matching_ = false;
    }

    std::FILE* source_;
    std::string prefix_;
    bool matching_ = true;     // at the start of a line, comparing it with the prefix
    std::size_t matched_ = 0;  // prefix characters compared equal so far
    std::size_t held_ = 0;     // next held-back character to hand out
    std::size_t held_end_ = 0;
};

// Blanks and tabs are not code characters and are ignored by the decoder
// anyway; only a prefix with '>' or '|' must be taken off.
std::FILE* remove_line_prefix(std::FILE* source, const std::string& prefix) {
    if (prefix.find_first_of(">|") == std::string::npos) return source;
    auto* filter = new PrefixFilter(source, prefix);
    std::FILE* filtered = fopencookie(filter, "r", {PrefixFilter::read, nullptr, nullptr, PrefixFilter::close});
    if (filtered == nullptr) {
        delete filter;
        return source;
    }
    return filtered;
}
}  // namespace

int text_open(TextStream& stream, std::FILE* file, const char* title, const char* name) {
    if (title == nullptr) return text_open(stream, file);
    stream.file = file;
    stream.shift = 0;
    stream.column = 0;
    std::fprintf(stream.file, ",%s%s\n", title, name);
    return 1;
}

int text_open(TextStream& stream, std::FILE* file) {
    stream.file = file;
    stream.shift = 0;
    stream.column = 0;
    TitlePlace place;
    if (!find_title_line(stream.file, place)) return -1;

    // Echo at most 79 characters of the title; the rest of a longer line is
    // passed over so that decoding begins on the next line.
    char echo[TITLE_ECHO_LIMIT + 1];
    int n = static_cast<int>(place.taken.size());
    std::memcpy(echo, place.taken.data(), place.taken.size());
    int c = 0;
    while (n < TITLE_ECHO_LIMIT && (c = getc_unlocked(stream.file)) != EOF) {
        echo[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    echo[n] = '\0';
    bool line_end_next = false;  // the echo stopped right before the line's '\n'
    if (n == TITLE_ECHO_LIMIT && c != '\n') {
        c = getc_unlocked(stream.file);
        line_end_next = c == '\n';
        while (c != EOF && c != '\n') c = getc_unlocked(stream.file);
    }
    // The title's own text ends before its line end, "\n" or "\r\n"; the echo
    // can have stopped between the two characters of a "\r\n".
    int line_end = n;
    if (line_end > 0 && echo[line_end - 1] == '\n') --line_end;
    if (line_end > 0 && echo[line_end - 1] == '\r' && (line_end < n || line_end_next)) --line_end;
    // The title comes from whoever wrote the archive: control bytes are shown
    // as '?' so that none reaches the terminal, all but the line's own end.
    const std::string shown = shown_text(echo, static_cast<std::size_t>(line_end)) + (echo + line_end);
    std::fprintf(stderr, "\n%s\n", shown.c_str());
    stream.file = remove_line_prefix(stream.file, place.prefix);
    return 1;
}

int text_open(TextStream& stream, const char* path, const char* title, const char* name) {
    // "x": the new archive is always a fresh file; never reuse one that exists.
    std::FILE* file = std::fopen(path, title != nullptr ? "wx" : "r");
    if (file == nullptr) {
        stream.file = nullptr;
        return 0;
    }
    return text_open(stream, file, title, name);
}

std::uint16_t text_read_bytes(std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    std::FILE* const file = stream.file;
    std::uint8_t shift = stream.shift;
    for (std::uint16_t i = 0; i < count; ++i) {
        buffer[i] = static_cast<std::uint8_t>(detail::decode_byte(file, shift));
    }
    stream.shift = shift;
    return count;
}

namespace {
// Runs are encoded into a local buffer and handed to the stream in one
// block: at most two characters per byte plus a line end per 30 bytes.
constexpr std::uint16_t ENCODE_CHUNK = 4096;

std::uint16_t write_encoded(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream,
                            bool forced) {
    unsigned shift = stream.shift;
    int column = stream.column;
    char text[2 * ENCODE_CHUNK + ENCODE_CHUNK / 30 + 2];
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(count - done, ENCODE_CHUNK);
        char* out = text;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (forced) shift = SHIFT_NONE;
            detail::encode_byte(buffer[done + i], shift, column,
                                [&out](int c) { *out++ = static_cast<char>(c); });
        }
        std::fwrite(text, 1, static_cast<std::size_t>(out - text), stream.file);
        done += n;
    }
    stream.shift = static_cast<std::uint8_t>(shift);
    stream.column = static_cast<std::int8_t>(column);
    return count;
}
}  // namespace

std::uint16_t text_write_bytes(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    return write_encoded(buffer, count, stream, false);
}

std::uint16_t text_write_bytes_forced(const std::uint8_t* buffer, std::uint16_t count,
                                      TextStream& stream) {
    return write_encoded(buffer, count, stream, true);
}

std::uint16_t text_skip_codes(TextStream& stream, std::uint16_t count) {
    while (count != 0) {
        const int c = getc_unlocked(stream.file);
        if (c == EOF) return count;
        if (c >= 36 && c <= 126) --count;
    }
    return 0;
}

int text_close(TextStream& stream) {
    const int result = std::fclose(stream.file);
    stream.file = nullptr;
    return result == 0 ? 0 : -1;
}

}  // namespace jov
