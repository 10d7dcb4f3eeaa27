// Adding and replacing members.
//
// A provisional header goes out first; the file is packed behind it, or,
// when packing would not make it smaller, stored over the abandoned packed
// text. The final header is then written over the provisional one: header
// bytes are always written with forced shifts, so a header of the same size
// started at the same column takes exactly the same characters and line
// ends, and the data behind it stays untouched.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jov/driver.h"
#include "jov/lz.h"
#include "jov/support.h"
#include "jov/transport.h"

namespace jov {

namespace {

struct TextPlace {
    off_t position;
    std::int8_t column;
};

TextPlace save_place() { return {ftello(archive_out.file), archive_out.column}; }

void restore_place(const TextPlace& place) {
    fseeko(archive_out.file, place.position, SEEK_SET);
    archive_out.column = place.column;
}

// Opens member_name as source_file; reports and returns false when it is
// not a regular file that the header's 32-bit sizes can describe.
bool open_source_file() {
    const char* name = member_name();
    // Opened without waiting, so that a FIFO without a writer cannot hold
    // the run here; only a regular file goes on to be read.
    const int fd = open_without_waiting(name, O_RDONLY);
    struct stat st;
    source_file = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) source_file = fdopen(fd, "rb");
    if (source_file == nullptr && fd >= 0) close(fd);
    if (source_file == nullptr) {
        std::fprintf(stderr, "Can't open %s\n", shown_name(name).c_str());
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
        std::fclose(source_file);
        source_file = nullptr;
        std::fprintf(stderr, "File too large: %s\n", shown_name(name).c_str());
        return false;
    }
    return true;
}

}  // namespace

int add_member(bool replacing) {
    if (!open_source_file()) return 0;
    const std::string shown = shown_name(member_name());
    if (replacing) {
        std::fprintf(stderr, "Replacing %s ", shown.c_str());
        skip_member();
    } else {
        std::fprintf(stderr, "Adding %s ", shown.c_str());
    }

    const TextPlace header_place = save_place();
    const auto name_length = static_cast<std::uint8_t>(std::strlen(member_name()));
    header_image[19] = name_length;
    header_size = static_cast<std::uint8_t>(name_length + 25);
    std::memcpy(header_image.data(), "-lh5-", 5);
    // Only header_size matters here: the provisional header's text length
    // depends on nothing else. Its other bytes are left from the last header.
    write_member_header();
    const TextPlace data_place = save_place();

    packed_size = 0;
    original_size = 0;
    data_crc = 0;
    incompressible = 0;
    compress_member();
    if (incompressible) {
        header_image[3] = '0';
        std::rewind(source_file);
        restore_place(data_place);
        archive_out.shift = SHIFT_NONE;  // the first stored byte announces its shift
        store_member();
    }
    header_crc = data_crc;
    std::fclose(source_file);
    source_file = nullptr;

    header_put_field(5, 4, packed_size);
    header_put_field(9, 4, original_size);
    static constexpr std::uint8_t FIXED_FIELDS[] = {0, 0, 0, 0, 0x20, 0x01};
    std::memcpy(header_image.data() + 13, FIXED_FIELDS, sizeof FIXED_FIELDS);
    header_image[static_cast<std::size_t>(header_size - 3)] = 0x20;
    header_image[static_cast<std::size_t>(header_size - 2)] = 0;
    header_image[static_cast<std::size_t>(header_size - 1)] = 0;

    const off_t end_position = ftello(archive_out.file);
    restore_place(header_place);
    write_member_header();  // the shift is left as the provisional header left it
    fseeko(archive_out.file, end_position, SEEK_SET);
    std::putc('\n', archive_out.file);
    archive_out.column = 0;

    const auto text_length = static_cast<std::uint32_t>(ftello(archive_out.file) - header_place.position);
    const std::uint32_t ratio = compression_ratio(text_length, original_size);
    std::fprintf(stderr, " %u.%u%%\n", ratio / 10, ratio % 10);
    return 1;
}

void store_member() {
    original_size = 0;
    data_crc = 0;
    for (;;) {
        const auto n = static_cast<std::uint16_t>(std::fread(copy_buffer.data(), 1, COPY_CHUNK, source_file));
        if (n == 0) break;
        write_archive_tracked(copy_buffer.data(), n, archive_out);
        original_size += n;
    }
    packed_size = original_size;
}

std::uint32_t compression_ratio(std::uint32_t text_length, std::uint32_t plain_size) {
    std::uint32_t t = text_length;
    std::uint32_t p = plain_size;
    for (int i = 0; i < 3; ++i) {
        if (t > 0x19999999u) {
            p /= 10;
        } else {
            t *= 10;
        }
    }
    if (t > 0xFFFFFFFFu - p / 2) {
        t /= 2;
        p /= 2;
    }
    return p == 0 ? 0 : (t + p / 2) / p;
}

}  // namespace jov
