// The writing side on arbitrary archive text: d, r or a applied to it, so
// that copying members, the selection by name and the completion of a new
// archive all meet hostile input, or x on it with its prompts answered
// from the input. The input is
//
//   byte 1   which command runs: d, r, a or x for the byte % 4 (one command
//            an input: each update costs a new archive, a rename and a lock),
//            on JOV_THREADS = 1 + byte / 4 % 3 threads
//   line 1   names given to the commands (blank-separated, the first four)
//   line 2   what x reads on standard input, ';' standing for a line end;
//            the contents of the files of those names for r and a
//   rest     the archive text
//
// Every run must end with status 0, 1 or 2 and leave no temporary archive.
// A run that failed (1) leaves the archive byte for byte as it was; one that
// wrote a new archive leaves seven-bit text that lists without an error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr std::size_t MAX_NAMES = 4;
constexpr const char* ARCHIVE = "arc.txt";
constexpr const char* TITLE_LINE = ",JOV e-mailable archive: arc.txt\n";

std::string take_line(std::string& rest) {
    const std::size_t end = rest.find('\n');
    std::string line = rest.substr(0, end);
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    return line;
}

std::vector<std::string> split_names(const std::string& line) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (names.size() < MAX_NAMES && start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        if (end > start) names.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

bool is_temp_archive(const std::string& name) { return name.starts_with("jov") && name.ends_with(".tmp"); }

// A file for each name that can be one in the scratch directory, for r and
// a to add.
void make_named_files(const std::vector<std::string>& names, const std::string& contents) {
    for (const auto& name : names) {
        if (name.empty() || name == "." || name == ".." || name.size() > 200 || is_temp_archive(name) ||
            name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == ARCHIVE) {
            continue;
        }
        if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
            std::fwrite(contents.data(), 1, contents.size(), f);
            std::fclose(f);
        }
    }
}

void check_update(const std::string& command, const std::vector<std::string>& names, const char* threads) {
    const std::string before = jov_fuzz::read_whole_file(ARCHIVE);
    std::vector<std::string> args{command, ARCHIVE};
    args.insert(args.end(), names.begin(), names.end());
    const int status = jov_fuzz::run_captured(args, threads).status;
    if (status < 0 || status > 2) std::abort();
    for (const auto& name : jov_fuzz::entry_names()) {
        if (is_temp_archive(name)) std::abort();
    }
    const std::string after = jov_fuzz::read_whole_file(ARCHIVE);
    if (status == 1 && after != before) std::abort();
    if (after == before) return;
    if (!after.starts_with(TITLE_LINE)) std::abort();
    for (std::size_t i = std::char_traits<char>::length(TITLE_LINE); i < after.size(); ++i) {
        if (after[i] != '\n' && (after[i] < '!' || after[i] > '~')) std::abort();
    }
    if (jov_fuzz::run_captured({"l", ARCHIVE}, nullptr).status != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jov_fuzz::enter_scratch_directory();
    jov_fuzz::clear_scratch_directory({});
    const std::uint8_t selector = jov_fuzz::selector_of(data, size);
    std::string rest(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = split_names(take_line(rest));
    std::string answers = take_line(rest);
    const auto* archive_text = reinterpret_cast<const std::uint8_t*>(rest.data());
    jov_fuzz::write_whole_file(ARCHIVE, archive_text, rest.size());
    make_named_files(names, answers);

    // a walks a named directory: names that could lead out of the scratch
    // directory (and walk the whole file system) are kept from it.
    std::vector<std::string> add_names;
    for (const auto& name : names) {
        const std::string as_argument = name.substr(0, name.find('\0'));  // what the program sees
        if (as_argument.find('/') == std::string::npos && as_argument != "..") add_names.push_back(as_argument);
    }
    const std::string threads = std::to_string(1 + selector / 4 % 3);
    switch (selector % 4) {
        case 0:
            check_update("d", names, threads.c_str());
            return 0;
        case 1:
            check_update("r", names, threads.c_str());
            return 0;
        case 2:
            if (!add_names.empty()) check_update("a", add_names, threads.c_str());
            return 0;
        default:
            break;
    }

    // A typed name is the user's own and may lead anywhere: kept inside the
    // scratch directory here.
    for (char& c : answers) {
        if (c == ';') c = '\n';
        if (c == '/') c = '_';
    }
    jov_fuzz::write_whole_file("answers", reinterpret_cast<const std::uint8_t*>(answers.data()), answers.size());
    if (!std::freopen("answers", "r", stdin)) std::abort();
    const int status = jov_fuzz::run_captured({"x", ARCHIVE}, threads.c_str()).status;
    if (status < 0 || status > 2) std::abort();
    if (!std::freopen("/dev/null", "r", stdin)) std::abort();
    return 0;
}
