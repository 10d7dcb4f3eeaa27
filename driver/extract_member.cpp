// Extracting members into files (x) and printing them on standard output (p).
//
// The member's data is consumed here whatever happens: decoded, or passed
// over when the user declines or the method is unknown. A member name comes
// from whoever wrote the archive, so a name that could reach outside the
// current directory (absolute, or with a ".." component) is never used as
// it stands: the user is asked for a name instead.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "jov/driver.h"
#include "jov/lz.h"
#include "jov/support.h"
#include "jov/transport.h"

namespace jov {

std::FILE* extract_destination;

namespace {

bool name_is_safe(const char* name) {
    if (name[0] == '/') return false;
    for (const char* p = name; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        const std::size_t length = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (length == 2 && p[0] == '.' && p[1] == '.') return false;
        p += length;
        if (*p == '/') ++p;
    }
    return true;
}

void decline_member() {
    std::fputs("Not extracted\n", stderr);
    skip_member();
}

// A FIFO of the member's name cannot hold the run: see open_without_waiting.
std::FILE* create_file(const char* name) {
    const int fd = open_without_waiting(name, O_WRONLY | O_CREAT | O_TRUNC);
    std::FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr && fd >= 0) close(fd);
    return file;
}

// Asks before overwriting; true when the file may be created.
bool confirm_overwrite(const char* name) {
    const int existing = open_without_waiting(name, O_RDONLY);
    if (existing < 0) return true;
    close(existing);
    const std::string shown = shown_name(name);
    for (;;) {
        std::fprintf(stderr, "File %s already exists.  Overwrite it?  ", shown.c_str());
        const int answer = std::getchar();
        std::fputc('\n', stderr);
        if (answer == EOF) return false;
        const int upper = std::toupper(answer);
        if (upper == 'Y') return true;
        if (upper == 'N') return false;
    }
}

// Creates the destination, asking for a new name while that fails.
// Returns null when the user gives no name.
std::FILE* create_destination() {
    std::FILE* file = nullptr;
    bool safe = name_is_safe(member_name());
    if (safe && !confirm_overwrite(member_name())) return nullptr;
    while ((file = safe ? create_file(member_name()) : nullptr) == nullptr) {
        std::fprintf(stderr, "Can't open %s\nNew filename: ", shown_name(member_name()).c_str());
        const int length = read_answer_line(member_name(), NEW_NAME_LIMIT);
        if (length == 0) return nullptr;
        header_image[19] = static_cast<std::uint8_t>(length);
        safe = true;  // a typed name is the user's own
    }
    return file;
}

// Copies up to n stored bytes into copy_buffer; fewer when the text ends.
std::uint16_t read_stored_bytes(std::uint16_t n) { return text_read_available(copy_buffer.data(), n, archive_in); }

// Passes over the member's extended headers, deducting them from
// packed_size. They are decoded, not skipped by count: their bytes are
// written with ordinary shifts, which must take effect.
void pass_extended_headers(std::uint16_t size) {
    while (size != 0) {
        std::fprintf(stderr, "There's an extended header of size %u\n", static_cast<unsigned>(size));
        packed_size -= size;
        // The header's body is size - 2 bytes, counted in 16 bits: a size
        // below 2 wraps to a body of 65534 or 65535 bytes.
        for (auto left = static_cast<std::uint16_t>(size - 2); left != 0; --left) {
            if (text_get_byte(archive_in) < 0) fatal_error("Can't read", nullptr);
        }
        const int low = text_get_byte(archive_in);
        const int high = text_get_byte(archive_in);
        if (low < 0 || high < 0) fatal_error("Can't read", nullptr);
        size = static_cast<std::uint16_t>(low | (high << 8));
    }
}

}  // namespace

int read_answer_line(char* buffer, int limit) {
    int stored = 0;
    for (;;) {
        const int c = std::getchar();
        if (c == EOF || c == '\n') break;
        if (stored < limit) buffer[stored++] = static_cast<char>(c);
    }
    buffer[stored] = '\0';
    return stored;
}

void extract_member(bool to_file) {
    // Taken before a typed name can overwrite the image behind the name field.
    const auto extended_size = static_cast<std::uint16_t>(header_get_field(header_size - 2, 2));
    extract_destination = stdout;
    if (to_file) {
        extract_destination = create_destination();
        if (extract_destination == nullptr) {
            decline_member();
            return;
        }
        std::fprintf(stderr, "Extracting %s ", shown_name(member_name()).c_str());
    } else {
        std::fprintf(stderr, "===== %s =====\n", shown_name(member_name()).c_str());
    }

    data_crc = 0;
    const std::uint8_t method = header_image[3];
    header_image[3] = ' ';
    const bool decodable =
        (method == '0' || method == '4' || method == '5') && std::memcmp(header_image.data(), "-lh -", 5) == 0;
    if (!decodable) {
        std::fprintf(stderr, "Unknown method: %u\n", static_cast<unsigned>(method));
        skip_member();
        member_failed = true;
    } else {
        pass_extended_headers(extended_size);
        data_crc = 0;
        if (method != '0') decompress_start();
        while (original_size != 0) {
            auto n = static_cast<std::uint16_t>(original_size < COPY_CHUNK ? original_size : COPY_CHUNK);
            bool text_ended = false;
            if (method == '0') {
                // Stored data cut short by the end of the text is written only
                // as far as the text holds it.
                const std::uint16_t got = read_stored_bytes(n);
                text_ended = got < n;
                n = got;
            } else {
                decompress_bytes(n, copy_buffer.data());
            }
            write_plain_tracked(copy_buffer.data(), n, extract_destination);
            if (to_file) std::fputc('.', stderr);
            if (text_ended) break;
            original_size -= n;
        }
    }
    std::FILE* finished = extract_destination;
    extract_destination = nullptr;
    const bool closed = to_file ? std::fclose(finished) == 0 : std::fflush(stdout) == 0;
    if (!closed) fatal_error("Can't write", nullptr);
    std::fputc('\n', stderr);
    if (decodable && data_crc != header_crc) {
        std::fputs("CRC error\n", stderr);
        member_failed = true;
    }
}

}  // namespace jov
