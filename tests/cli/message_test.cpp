// Saved mail messages as real mail software writes them (the fixtures in
// tests/data/mail, made by make_fixtures.sh there): quoted-printable and
// base64 bodies, attachments, forwarded and nested messages, an mbox,
// clear-signed text, a flowed reply, CR line ends, broken encodings. Each
// is tested with t (status and messages) and extracted with x (every file
// byte for byte); an archive read from a message reads as the bare archive
// does, to the byte of every message.
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "jov/jov.h"

namespace {

using namespace jov_test;

const fs::path FIXTURES = fs::path(JOV_SOURCE_DIR) / "tests" / "data" / "mail";

// A member and the file in FIXTURES that holds what it must extract to.
struct Expected {
    std::string member;
    std::string original;
};

const std::vector<Expected> FIRST = {{"note.txt", "members/note.txt"}, {"data.bin", "members/data.bin"}};
const std::vector<Expected> BOTH = {{"note.txt", "members/note.txt"},
                                    {"data.bin", "members/data.bin"},
                                    {"second.txt", "other/second.txt"}};

struct MessageCase {
    const char* fixture;
    int status;                      // of t and of x
    std::vector<Expected> members;   // what x extracts
    std::vector<std::string> notes;  // lines t reports besides the bare archives' own
    // The bare archives whose t messages this one's must repeat, in order
    // (with notes before the final report).
    std::vector<std::string> same_as;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.fixture; }

const MessageCase CASES[] = {
    {"plain_7bit.eml", 0, FIRST, {}, {"one.jov"}},
    {"qp_python.eml", 0, FIRST, {}, {"one.jov"}},
    {"qp_snail.eml", 0, FIRST, {}, {"one.jov"}},
    {"base64_mimetext.eml", 0, FIRST, {}, {"one.jov"}},
    {"attached_octet_stream.eml", 0, FIRST, {}, {"one.jov"}},
    {"forwarded_rfc822.eml", 0, FIRST, {}, {"one.jov"}},
    {"nested_messages.eml", 0, FIRST, {}, {"one.jov"}},
    {"clearsigned.txt", 0, FIRST, {}, {"one.jov"}},
    {"flowed_reply.txt", 0, FIRST, {}, {"one.jov"}},
    {"cr_line_ends.txt", 0, FIRST, {}, {"one.jov"}},
    {"two_attachments.eml", 0, BOTH, {}, {"one.jov", "two.jov"}},
    {"two_messages.mbox", 0, BOTH, {}, {"one.jov", "two.jov"}},
    {"html_part_only.eml", 2, {}, {"No archive found in html_part_only.eml"}, {}},
    {"qp_bad_escape.eml",
     2,
     FIRST,
     {"Bad quoted-printable escape in part 1 (text/plain); kept as it stands"},
     {"one.jov"}},
    // The body decodes up to the bad character: the archive is cut there.
    {"base64_bad_character.eml", 2, {}, {"Bad base64 character in part 1 (text/plain); read up to it"}, {}},
    {"base64_cut_short.eml", 2, FIRST, {"Base64 text cut short in part 1 (text/plain)"}, {"one.jov"}},
};

std::string without_final_report(const std::string& err) {
    const std::size_t at = err.rfind("  ");
    return at == std::string::npos ? err : err.substr(0, at);
}

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, TestAndExtract) {
    const MessageCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(FIXTURES / c.fixture, dir / c.fixture);

    const RunResult tested = run_jov(dir.path(), {"t", c.fixture});
    EXPECT_EQ(tested.status, c.status) << tested.err;
    EXPECT_EQ(tested.out, "");
    for (const std::string& note : c.notes) EXPECT_NE(tested.err.find(note + "\n"), std::string::npos) << tested.err;
    if (!c.same_as.empty()) {
        // The bare archives' messages, one after another, then the notes
        // and one final report that counts every member.
        std::string expected;
        for (const std::string& bare : c.same_as) {
            fs::copy_file(FIXTURES / bare, dir / bare, fs::copy_options::overwrite_existing);
            const RunResult alone = run_jov(dir.path(), {"t", bare});
            ASSERT_EQ(alone.status, 0) << alone.err;
            expected += without_final_report(alone.err);
        }
        for (const std::string& note : c.notes) expected += note + "\n";
        expected += "  " + std::to_string(c.members.size()) + " file(s) processed.\n";
        EXPECT_EQ(tested.err, expected);
    }

    ScratchDir out;
    const RunResult extracted = run_jov(out.path(), {"x", (dir / c.fixture).string()});
    EXPECT_EQ(extracted.status, c.status) << extracted.err;
    std::set<std::string> names;
    for (const Expected& e : c.members) {
        names.insert(e.member);
        ASSERT_TRUE(fs::exists(out / e.member)) << e.member << "\n" << extracted.err;
        EXPECT_EQ(read_file(out / e.member), read_file(FIXTURES / e.original)) << e.member;
    }
    if (c.status == 0) {
        EXPECT_EQ(entry_names(out.path()), names);
    }
}

std::string case_label(const ::testing::TestParamInfo<MessageCase>& param) {
    std::string name = param.param.fixture;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Messages, ::testing::ValuesIn(CASES), case_label);

// The library reads the archives of a message one after another, and
// says what the decoding met.
TEST(MessageLibrary, ReaderGoesOnToTheNextArchive) {
    for (const char* fixture : {"two_messages.mbox", "two_attachments.eml"}) {
        const std::string text = read_file(FIXTURES / fixture);
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        jov::Reader reader = jov::Reader::from_memory(bytes, fixture);
        std::vector<std::string> seen;
        do {
            seen.push_back("[" + reader.title() + "]");
            while (reader.next()) {
                std::vector<std::uint8_t> data;
                EXPECT_EQ(reader.read(data), jov::Status::ok) << reader.member().name;
                const std::string original =
                    read_file(FIXTURES / (reader.member().name == "second.txt" ? "other" : "members") /
                              reader.member().name);
                EXPECT_EQ(std::string(data.begin(), data.end()), original) << reader.member().name;
                seen.push_back(reader.member().name);
            }
        } while (reader.next_archive());
        EXPECT_EQ(seen, (std::vector<std::string>{"[one.jov]", "note.txt", "data.bin", "[two.jov]", "second.txt"}))
            << fixture;
        EXPECT_FALSE(reader.next_archive());
        EXPECT_TRUE(reader.problems().empty());
    }
}

TEST(MessageLibrary, ProblemsOfTheDecodingAreReported) {
    jov::Reader reader = jov::Reader::open((FIXTURES / "qp_bad_escape.eml").string());
    EXPECT_EQ(reader.title(), "one.jov");
    std::size_t members = 0;
    while (reader.next()) {
        EXPECT_EQ(reader.check(), jov::Status::ok);
        ++members;
    }
    EXPECT_EQ(members, 2u);
    EXPECT_FALSE(reader.next_archive());
    EXPECT_EQ(reader.problems(),
              (std::vector<std::string>{"Bad quoted-printable escape in part 1 (text/plain); kept as it stands"}));
    // No archive at all in a message whose archive is in its HTML part.
    try {
        jov::Reader::open((FIXTURES / "html_part_only.eml").string());
        ADD_FAILURE() << "no error";
    } catch (const jov::Error& e) {
        EXPECT_EQ(std::string(e.what()), "No archive found in " + (FIXTURES / "html_part_only.eml").string());
    }
}

// The text may end inside a line: a message saved without a final line
// end, a cut text. That last line is read as it stands, after LF, CR LF and
// lone CR line ends alike; here it holds the archive's last code
// characters (the text is cut before the archive's end line).
TEST(MessageText, LastLineWithoutLineEnd) {
    std::string archive = read_file(FIXTURES / "one.jov");
    archive.erase(archive.rfind('\n', archive.size() - 2));
    std::string quoted;  // quoted-printable: every '=' escaped
    for (const char c : archive) quoted += c == '=' ? std::string("=3D") : std::string(1, c);
    const auto with_line_ends = [](const std::string& text, const std::string& end) {
        std::string out;
        for (const char c : text) out += c == '\n' ? end : std::string(1, c);
        return out;
    };
    ScratchDir dir;
    write_file(dir / "cut.jov", archive);
    const RunResult bare = run_jov(dir.path(), {"t", "cut.jov"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    const struct {
        const char* encoding;
        std::string body;
    } bodies[] = {{"quoted-printable", quoted}, {"7bit", archive}};
    for (const auto& body : bodies) {
        for (const std::string end : {"\n", "\r\n", "\r"}) {
            const std::string message = with_line_ends(
                std::string("Subject: the files\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n") +
                    "--B\nContent-Type: text/plain\nContent-Transfer-Encoding: " + body.encoding + "\n\n" + body.body,
                end);
            write_file(dir / "saved.eml", message);
            const RunResult tested = run_jov(dir.path(), {"t", "saved.eml"});
            EXPECT_EQ(tested.status, 0) << body.encoding << " " << end.size() << "\n" << tested.err;
            // The title line is echoed with its own line end: CR LF of a 7bit body.
            std::string err = tested.err;
            std::erase(err, '\r');
            EXPECT_EQ(err, bare.err) << body.encoding << " " << end.size();
        }
    }
}

}  // namespace
