/*
 * Takes an archive text apart into title, members and the way it ended. read_archive finds the
 * title itself, gets the decoded bytes from archive_byte_stream, and walks them member by member
 * with one offset, at. Extended headers are not split off: the packed size covers them, so they
 * stay at the front of the member's data.
 */
#include "archive_reader.h"

#include "archive_builder.h"
#include "test_util.h"

namespace jov_test {

namespace {

// Starts at the highest byte, so 0x34 0x12 reads as 0x1234. The caller must make sure that offset
// + count lies inside bytes.
std::uint32_t little_endian(const std::string& bytes, std::size_t offset, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    }
    return value;
}

}  // namespace

std::uint8_t ReadHeader::image_sum() const {
    unsigned sum = 0;
    for (unsigned char c : image) sum += c;
    return static_cast<std::uint8_t>(sum);
}

std::string ReadHeader::bytes() const {
    return std::string(1, static_cast<char>(size)) + static_cast<char>(checksum) + image;
}

ReadArchive read_archive(const std::string& archive_text) {
    ReadArchive archive;
    // The title: the first line that begins with ','.
    bool line_start = true;
    for (std::size_t i = 0; i < archive_text.size(); ++i) {
        if (archive_text[i] == ',' && line_start) {
            const std::size_t end = archive_text.find('\n', i);
            archive.has_title = true;
            // Only the '\n' is left off; a CR before it stays in the title.
            archive.title = archive_text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            break;
        }
        line_start = archive_text[i] == '\n';
    }
    if (!archive.has_title) return archive;

    const std::string stream = archive_byte_stream(archive_text);
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto size = static_cast<std::uint8_t>(stream[at]);
        if (size == 0) {
            archive.end_marker = true;
            archive.bytes_after_end = stream.size() - at - 1;
            return archive;
        }
        // With at least 25 image bytes, the fixed offsets below and those counted back from the
        // end all lie inside the image.
        if (size < 25 || at + 2 + size > stream.size()) {
            archive.truncated = true;
            return archive;
        }
        ReadMember member;
        ReadHeader& h = member.header;
        h.size = size;
        h.checksum = static_cast<std::uint8_t>(stream[at + 1]);
        h.image = stream.substr(at + 2, size);
        h.method = h.image.substr(0, 5);
        h.packed_size = little_endian(h.image, 5, 4);
        h.original_size = little_endian(h.image, 9, 4);
        h.time_stamp = little_endian(h.image, 13, 4);
        h.attribute = static_cast<std::uint8_t>(h.image[17]);
        h.level = static_cast<std::uint8_t>(h.image[18]);
        h.name_length = static_cast<std::uint8_t>(h.image[19]);
        // A name length that is too large is cut at the end of the image, so the name then takes
        // in the fields behind it.
        h.name = h.image.substr(20, h.name_length);
        // The last three fields are found from the image's end, not from name_length, so a false
        // name length does not move them. For a 5-character name, size is 30 and they lie at 25,
        // 27 and 28.
        h.crc = static_cast<std::uint16_t>(little_endian(h.image, size - 5u, 2));
        h.os = static_cast<std::uint8_t>(h.image[size - 3u]);
        h.extended_size = static_cast<std::uint16_t>(little_endian(h.image, size - 2u, 2));
        at += 2u + size;
        // The check above keeps at within the stream, so the subtraction cannot wrap. A member cut
        // short is still returned with the data there is.
        if (stream.size() - at < h.packed_size) {
            member.data = stream.substr(at);
            archive.members.push_back(std::move(member));
            archive.truncated = true;
            return archive;
        }
        member.data = stream.substr(at, h.packed_size);
        at += h.packed_size;
        archive.members.push_back(std::move(member));
    }
    // Reached when the stream ends exactly between members, or is empty: end_marker and truncated
    // are then both false.
    return archive;
}

std::vector<std::string> member_names(const std::filesystem::path& archive) {
    std::vector<std::string> names;
    for (const ReadMember& member : read_archive(read_file(archive)).members) names.push_back(member.header.name);
    return names;
}

}  // namespace jov_test
