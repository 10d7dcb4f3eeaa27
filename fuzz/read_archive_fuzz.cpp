// The whole reading side on arbitrary archive text: the command line
// listing, printing, testing and extracting every member into the scratch
// directory, and the library's reader walking the same text from memory,
// reading every member into memory, into a sink or checking it. Every
// outcome but a crash, a hang or a sanitizer report is acceptable; a
// status other than 0, 1 or 2 is not. The reader must agree with jov t:
// it throws jov::Error while reading members where t ends with status 1,
// and finds no archive or gives a member a status other than Status::ok
// where t ends with 2 (or reports what it met in decoding a saved
// message), over every archive of the text. p must print the same on one thread and on three.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "jov/jov.h"

namespace {

// What jov t's exit status would be for the text, found by the reader.
int read_with_the_library(std::span<const std::uint8_t> text) {
    std::optional<jov::Reader> found;
    try {
        found.emplace(jov::Reader::from_memory(text, "in.txt"));
    } catch (const jov::Error&) {
        return 2;  // no title line: t reports it and goes on to its end
    }
    jov::Reader& reader = *found;
    int status = 0;
    try {
        std::vector<std::uint8_t> data;
        // Every archive of the text, as t reads them.
        do {
        for (unsigned index = 0; reader.next(); ++index) {
            const jov::Member member = reader.member();
            std::uint64_t handed_on = 0;
            jov::Status result;
            switch (index % 3) {
            case 0:
                result = reader.read(data);
                handed_on = data.size();
                break;
            case 1:
                result = reader.read([&handed_on](std::span<const std::uint8_t> piece) {
                    if (piece.empty() || piece.size() > 8192) std::abort();
                    handed_on += piece.size();
                });
                break;
            default:
                result = reader.check();
                break;
            }
            // Never more than the header's size; all of it when packed
            // (stored data stops where the text does); nothing when the
            // method is unknown.
            if (handed_on > member.size) std::abort();
            if (result == jov::Status::unknown_method && handed_on != 0) std::abort();
            const bool packed = member.method == "-lh4-" || member.method == "-lh5-";
            if (index % 3 != 2 && packed && handed_on != member.size) std::abort();
            // A second read hands on nothing and gives the same status.
            if (reader.read(data) != result || !data.empty()) std::abort();
            if (result != jov::Status::ok) status = 2;
        }
        } while (reader.next_archive());
    } catch (const jov::Error&) {
        return 1;
    }
    // A saved message's broken encoding fails t as well.
    return reader.problems().empty() ? status : 2;
}

// The status and the output of p with JOV_THREADS set to threads.
std::pair<int, std::string> print_with_threads(const char* threads) {
    setenv("JOV_THREADS", threads, 1);
    if (!std::freopen("printed", "w", stdout)) std::abort();
    const int status = jov_fuzz::run_command({"p", "in.txt"});
    std::fflush(stdout);
    unsetenv("JOV_THREADS");
    return {status, jov_fuzz::read_whole_file("printed")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jov_fuzz::enter_scratch_directory();
    jov_fuzz::write_whole_file("in.txt", data, size);
    if (!std::freopen("printed", "w", stdout)) std::abort();
    int tested = 0;
    for (const char* command : {"l", "p", "t", "x"}) {
        const int status = jov_fuzz::run_command({command, "in.txt"});
        if (status < 0 || status > 2) std::abort();
        if (command[0] == 't') tested = status;
    }
    // p on one thread and on three, which decode the members side by
    // side: the output and the status must agree.
    if (print_with_threads("1") != print_with_threads("3")) std::abort();
    if (read_with_the_library({data, size}) != tested) std::abort();
    jov_fuzz::clear_scratch_directory({"in.txt"});
    return 0;
}
