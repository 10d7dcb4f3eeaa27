// Archives written by other archivers on many systems, carried as archive
// text, must list and extract to exactly the contents their manifest gives.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "sha256.h"

namespace {

using namespace jov_test;

// Checks the command line tool against a tab-separated manifest. The manifest is parsed into rows
// grouped by archive name, and each archive becomes one parameterized test that lists it, extracts
// it into a fresh scratch directory and compares the messages, exit status and file hashes with
// its rows. The manifest is read once to name the tests and once more, on first use, inside them.
struct ManifestRow {
    std::string archive;
    std::string name;    // as created: the name up to its first NUL
    std::string expect;  // "content (...)", "unknown method N", "crc error", "cannot be created"
    std::string sha256;
};

// Undoes the manifest's \xNN escapes.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound makes sure both hex digits are there: "\x41" has i = 0 and size 4, so "41"
        // becomes 'A' and i moves to the last digit. A backslash that starts neither escape is
        // kept as it is.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::map<std::string, std::vector<ManifestRow>> read_manifest() {
    std::ifstream in(interop_dir() / "MANIFEST.tsv");
    std::map<std::string, std::vector<ManifestRow>> archives;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream fields(line);
        for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
        // Column 7 is the highest one used below, so shorter lines, blank ones included, add no
        // row.
        if (cols.size() < 8) continue;
        archives[cols[0]].push_back({cols[0], unescape(cols[3]), cols[6], cols[7]});
    }
    return archives;
}

class InteropArchive : public ::testing::TestWithParam<std::string> {};

TEST_P(InteropArchive, ExtractsAsTheManifestSays) {
    // Static, so all archives share one parse; at() finds its key because the parameters come from
    // the same file.
    static const auto manifest = read_manifest();
    const auto& rows = manifest.at(GetParam());
    const fs::path archive = interop_dir() / "text" / (GetParam() + ".txt");
    ScratchDir dir;
    RunOptions no_input;
    no_input.close_stdin = true;

    const RunResult listed = run_jov(dir.path(), {"l", archive.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The leading spaces keep a count of 2 from matching "12 file(s)".
    EXPECT_NE(listed.out.find("  " + std::to_string(rows.size()) + " file(s) processed.\n"), std::string::npos)
        << listed.err;

    const RunResult run = run_jov(dir.path(), {"x", archive.string()}, no_input);
    bool any_failure = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.expect);
        // Only the prefix counts; what follows "content" is not compared.
        if (row.expect.rfind("content", 0) == 0) {
            ASSERT_TRUE(fs::exists(dir / row.name)) << run.err;
            EXPECT_EQ(sha256_hex(read_file(dir / row.name)), row.sha256);
        } else if (row.expect.rfind("unknown method ", 0) == 0) {
            any_failure = true;
            // 15 is the length of "unknown method ", and the newline keeps method 1 from matching
            // 12.
            EXPECT_NE(run.err.find("Unknown method: " + row.expect.substr(15) + "\n"), std::string::npos) << run.err;
        } else if (row.expect == "crc error") {
            any_failure = true;
            EXPECT_NE(run.err.find("CRC error\n"), std::string::npos) << run.err;
        } else if (row.expect == "cannot be created") {
            any_failure = true;  // standard input ends before a new name is given
            EXPECT_NE(run.err.find("Can't open \nNew filename: Not extracted\n"), std::string::npos) << run.err;
        } else {
            ADD_FAILURE() << "unknown expectation";
        }
    }
    EXPECT_EQ(run.status, any_failure ? 2 : 0) << run.err;
    // Members that failed are counted too, so one failure must not end the run early.
    EXPECT_NE(run.err.find("  " + std::to_string(rows.size()) + " file(s) processed.\n"), std::string::npos);
    // Everything written lies in the scratch directory, and only regular files.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        // A directory fails this as well.
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    }
}

std::vector<std::string> archive_names() {
    std::vector<std::string> names;
    for (const auto& [name, rows] : read_manifest()) names.push_back(name);
    return names;
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        // GoogleTest takes only letters, digits and underscores here, and names must stay unique:
        // "a-b" and "a.b" would both become "a_b".
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, InteropArchive, ::testing::ValuesIn(archive_names()), test_name);

}  // namespace
