// Test-side reader of archive files: splits the decoded archive byte stream
// into member headers (every field taken apart) and member data, so that
// tests can check what the program wrote without using its own reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace jov_test {

struct ReadHeader {
    std::uint8_t size = 0;      // header size byte: name length + 25
    std::uint8_t checksum = 0;  // checksum byte as stored
    std::string image;          // the size bytes after the size and checksum bytes
    std::string method;         // image bytes 0..4
    std::uint32_t packed_size = 0;
    std::uint32_t original_size = 0;
    std::uint32_t time_stamp = 0;
    std::uint8_t attribute = 0;
    std::uint8_t level = 0;
    std::uint8_t name_length = 0;
    std::string name;
    std::uint16_t crc = 0;
    std::uint8_t os = 0;
    std::uint16_t extended_size = 0;

    // Sum of the image bytes modulo 256, as the checksum byte should hold.
    std::uint8_t image_sum() const;
    // Size byte, checksum byte and image: the header as it lies in the stream.
    std::string bytes() const;
};

struct ReadMember {
    ReadHeader header;
    std::string data;  // the packed_size bytes after the header
};

struct ReadArchive {
    bool has_title = false;
    std::string title;  // the title line after its ',' without its line end
    std::vector<ReadMember> members;
    bool end_marker = false;          // the list ended with a size byte 0
    std::size_t bytes_after_end = 0;  // decoded bytes after the end marker
    bool truncated = false;           // the stream ended inside a header or data
};

// Reads an archive file's text. Decoding starts after the first line that
// begins with ','; only shift and code characters count.
ReadArchive read_archive(const std::string& archive_text);

// The member names of an archive file, in their order.
std::vector<std::string> member_names(const std::filesystem::path& archive);

}  // namespace jov_test
