// The whole reading side on arbitrary archive text. The first byte of an
// input chooses what it runs (so that one input costs one or two runs, not
// every command), the rest is the text:
//
//   selector % 8   0, 1: the library's reader walks the text from memory,
//                        reading members into memory, into a sink or
//                        checking them, over every archive of the text, and
//                        must agree with jov t on one thread: it throws
//                        jov::Error while reading members where t ends with
//                        status 1, and finds no archive, gives a member a
//                        status other than Status::ok or reports what it met
//                        in decoding a saved message where t ends with 2
//                  2:    jov l, then jov x into the scratch directory
//                  3:    jov x on one thread and on several
//                  4, 5: jov p on one thread and on several
//                  6, 7: jov t on one thread and on several
//   selector / 8   the several: 2 + (selector / 8) % 7 threads
//   selector >= 224  l, x, p and t name the members "*1*" (those whose
//                    names hold a 1), so that the others are passed over
//
// Several threads must give what one thread gives: the status, standard
// output and standard error (and for x the files), byte for byte; they are
// compared only where the text holds an archive, since the threaded paths
// begin at its first member. The library is built with small read-ahead
// limits for the fuzz targets, so that members of a few bytes already go
// to the workers, are decoded in their turn or make the reading go back.
// Every outcome but a crash, a hang, a sanitizer report or such a
// difference is acceptable; a status other than 0, 1 or 2 is not.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "jov/jov.h"

namespace {

constexpr const char* ARCHIVE = "in.txt";

// What jov t's exit status would be for the text, found by the reader.
int read_with_the_library(std::span<const std::uint8_t> text) {
    std::optional<jov::Reader> found;
    try {
        found.emplace(jov::Reader::from_memory(text, ARCHIVE));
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

void check_status(int status) {
    if (status < 0 || status > 2) std::abort();
}

// What x left in the scratch directory, which it then clears: each file's
// path and contents, and each directory's path.
std::map<std::string, std::string> take_extracted_files() {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(".")) {
        const std::string path = entry.path().lexically_relative(".").string();
        if (path == ARCHIVE) continue;
        files[path] = entry.is_directory() ? std::string("/") : jov_fuzz::read_whole_file(path.c_str());
    }
    jov_fuzz::clear_scratch_directory({ARCHIVE});
    return files;
}

// The command (args) on one thread and on several: the same outcome, and
// for x the same files.
void compare_thread_counts(const std::vector<std::string>& args, const char* several) {
    const bool extracts = args[0] == "x";
    const jov_fuzz::Outcome one = jov_fuzz::run_captured(args, "1");
    check_status(one.status);
    const std::map<std::string, std::string> one_files =
        extracts ? take_extracted_files() : std::map<std::string, std::string>{};
    if (one.err.find("No archive found") != std::string::npos) return;
    const jov_fuzz::Outcome many = jov_fuzz::run_captured(args, several);
    if (!(many == one)) std::abort();
    if (extracts && take_extracted_files() != one_files) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jov_fuzz::enter_scratch_directory();
    const std::uint8_t selector = jov_fuzz::selector_of(data, size);
    jov_fuzz::write_whole_file(ARCHIVE, data, size);
    const std::string several = std::to_string(2 + selector / 8 % 7);
    // The command's arguments: the archive, and for the top selectors a
    // pattern that selects some members.
    const auto command = [selector](const char* name) {
        std::vector<std::string> args{name, ARCHIVE};
        if (selector >= 224) args.emplace_back("*1*");
        return args;
    };
    switch (selector % 8) {
        case 0:
        case 1: {
            const int tested = jov_fuzz::run_captured({"t", ARCHIVE}, "1").status;
            check_status(tested);
            if (read_with_the_library({data, size}) != tested) std::abort();
            break;
        }
        case 2:
            check_status(jov_fuzz::run_captured(command("l"), "1").status);
            check_status(jov_fuzz::run_captured(command("x"), "1").status);
            jov_fuzz::clear_scratch_directory({ARCHIVE});
            break;
        case 3:
            compare_thread_counts(command("x"), several.c_str());
            break;
        case 4:
        case 5:
            compare_thread_counts(command("p"), several.c_str());
            break;
        default:
            compare_thread_counts(command("t"), several.c_str());
            break;
    }
    return 0;
}
