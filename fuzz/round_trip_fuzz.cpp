// Round trip through the library: members of fuzz-chosen names and sizes
// built into an archive by jov::Writer must be seven-bit printable text and
// come back from jov::Reader equal, with Status::ok. When every name can be
// a file of the scratch directory, jov a on those files must write the
// same text byte for byte, and jov p must print the members' data back.
//
// The input is one byte that chooses the checks, then a run of members (at
// most MEMBER_CAP). With the byte % 16 = 0 the command line is compared too
// (jov a on JOV_THREADS = 1 + byte / 16 % 4 threads, then jov p on one; the
// reading on several threads is read_archive's part): it writes files and
// runs the commands, which costs many times the library's round trip. The
// members' data comes to at most SMALL_DATA_CAP bytes in all;
// MEDIUM_DATA_CAP with the byte's top two bits set, LARGE_DATA_CAP with
// its top four bits set (packing costs time in proportion, and most inputs
// stay within one window of the packer). Each member is:
//
//   1 byte    the name's length: 1 + byte % 24, or 214..229 from byte 240 up
//   n bytes   the name, as the sender's bytes (cut short where the input ends)
//   2 bytes   the data's length v, little-endian: with the top bit clear,
//             the next v bytes of the input (cut short where it ends); with
//             it set, (v & 0x7FFF) * 8 bytes, the next 16 bytes of the input
//             repeated (zeros when there are none), as far as the members'
//             data stays within the cap
//
// A name that holds a zero byte must be refused with jov::Error and is
// left out.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "jov/jov.h"

namespace {

constexpr std::size_t MEMBER_CAP = 4;
// Half a window; two chunks of 8192 bytes (the window moves); several
// windows of the packer.
constexpr std::size_t SMALL_DATA_CAP = 4096;
constexpr std::size_t MEDIUM_DATA_CAP = 16384;
constexpr std::size_t LARGE_DATA_CAP = 80000;
constexpr std::size_t PATTERN_LENGTH = 16;
constexpr const char* ARCHIVE = "arc.txt";

struct File {
    std::string name;
    std::string data;
    bool stored = false;  // as the writer reported it
};

// Takes the members described by the input, as far as it goes.
std::vector<File> parse_members(std::span<const std::uint8_t> input, std::size_t data_cap) {
    std::vector<File> files;
    std::size_t at = 0;
    std::size_t data_left = data_cap;
    const auto take = [&](std::size_t n) {
        n = std::min(n, input.size() - at);
        std::string bytes(reinterpret_cast<const char*>(input.data() + at), n);
        at += n;
        return bytes;
    };
    while (files.size() < MEMBER_CAP && at < input.size()) {
        const std::uint8_t b = input[at++];
        File file{take(b < 240 ? 1u + b % 24u : 229u - (255u - b)), {}, false};
        if (file.name.empty()) break;
        const std::string length = take(2);
        const unsigned v = length.size() < 2 ? 0
                                             : static_cast<std::uint8_t>(length[0]) |
                                                   static_cast<unsigned>(static_cast<std::uint8_t>(length[1])) << 8;
        if ((v & 0x8000) == 0) {
            file.data = take(v);
        } else {
            std::string pattern = take(PATTERN_LENGTH);
            if (pattern.empty()) pattern.assign(1, '\0');
            const std::size_t size = std::min<std::size_t>((v & 0x7FFFu) * 8u, data_left);
            file.data.reserve(size);
            while (file.data.size() < size) file.data += pattern.substr(0, size - file.data.size());
        }
        data_left -= std::min(data_left, file.data.size());
        files.push_back(std::move(file));
    }
    return files;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_seven_bit_text(const std::vector<std::uint8_t>& text) {
    for (const std::uint8_t c : text) {
        if (c != '\n' && (c < '!' || c > '~') && c != ' ' && c != ',') return false;
    }
    return true;
}

// A name that jov a, given it as a file of the scratch directory, stores
// as it is: letters, digits, '.', '_' and '-', beginning with a letter or
// a digit, and not the archive's own name.
bool is_plain_file_name(const std::string& name) {
    if (name == ARCHIVE) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
    }
    return true;
}

// jov a on the files, each written under its name, on the given number of
// threads; true when every name was a plain file name, named once, and the
// command was run.
bool command_line_archive(const std::vector<File>& files, const char* threads) {
    std::vector<std::string> args{"a", ARCHIVE};
    for (const File& file : files) {
        if (!is_plain_file_name(file.name)) return false;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == file.name) return false;
        }
        args.push_back(file.name);
    }
    for (const File& file : files) {
        jov_fuzz::write_whole_file(file.name.c_str(), bytes_of(file.data).data(), file.data.size());
    }
    if (jov_fuzz::run_captured(args, threads).status != 0) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jov_fuzz::enter_scratch_directory();
    const std::uint8_t selector = jov_fuzz::selector_of(data, size);
    const std::size_t data_cap = (selector & 0xF0) == 0xF0   ? LARGE_DATA_CAP
                                 : (selector & 0xC0) == 0xC0 ? MEDIUM_DATA_CAP
                                                             : SMALL_DATA_CAP;
    std::vector<File> files = parse_members({data, size}, data_cap);

    jov::Writer writer(ARCHIVE);
    std::vector<File> added;
    for (File& file : files) {
        if (file.name.find('\0') != std::string::npos) {
            try {
                writer.add(file.name, bytes_of(file.data));
            } catch (const jov::Error&) {
                continue;
            }
            std::abort();
        }
        const jov::Added result = writer.add(file.name, bytes_of(file.data));
        if (result.size != file.data.size()) std::abort();
        file.stored = result.stored;
        added.push_back(std::move(file));
    }
    const std::vector<std::uint8_t> text = writer.finish();
    if (!is_seven_bit_text(text)) std::abort();

    jov::Reader reader = jov::Reader::from_memory(text);
    if (reader.title() != ARCHIVE) std::abort();
    std::vector<std::uint8_t> read;
    for (const File& file : added) {
        if (!reader.next()) std::abort();
        const jov::Member& member = reader.member();
        if (member.name != file.name || member.size != file.data.size()) std::abort();
        if (member.method != (file.stored ? "-lh0-" : "-lh5-")) std::abort();
        if (reader.read(read) != jov::Status::ok) std::abort();
        if (std::string(read.begin(), read.end()) != file.data) std::abort();
        // The data is read once: a second read hands on nothing.
        if (reader.read(read) != jov::Status::ok || !read.empty()) std::abort();
    }
    if (reader.next()) std::abort();

    if (selector % 16 != 0 || added.empty()) return 0;
    jov_fuzz::clear_scratch_directory({});
    const std::string threads = std::to_string(1 + selector / 16 % 4);
    if (command_line_archive(added, threads.c_str())) {
        const std::string written = jov_fuzz::read_whole_file(ARCHIVE);
        if (written != std::string(text.begin(), text.end())) std::abort();
        const jov_fuzz::Outcome printed = jov_fuzz::run_captured({"p", ARCHIVE}, "1");
        if (printed.status != 0) std::abort();
        std::string all;
        for (const File& file : added) all += file.data;
        if (printed.out != all) std::abort();
    }
    return 0;
}
