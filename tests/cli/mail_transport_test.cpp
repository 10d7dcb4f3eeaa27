// An archive that went through what mail systems do to a message body still
// extracts exactly: line ends turned into CR LF, blanks added at line ends
// and removed again, lines indented or re-wrapped, a signature after the
// archive, mail headers and a covering note before it, the archive pasted
// twice into one message.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

struct Original {
    std::vector<std::string> names{"letter.txt", "image.bin", "big.txt", "empty.txt"};
    std::vector<std::string> contents;
    std::string text;
};

const Original& original() {
    static const Original o = [] {
        Original a;
        std::string letter;
        for (int i = 0; i < 60; ++i) letter += "Dear reader, line " + std::to_string(i) + " of the letter.\n";
        a.contents = {letter, random_bytes(700, 11), skewed_bytes(40000, 12), ""};
        ScratchDir dir;
        std::vector<std::string> args{"a", "mail.arc"};
        for (std::size_t i = 0; i < a.names.size(); ++i) {
            write_file(dir / a.names[i], a.contents[i]);
            args.push_back(a.names[i]);
        }
        const RunResult made = run_jov(dir.path(), args);
        if (made.status != 0) throw std::runtime_error("could not make the archive: " + made.err);
        a.text = read_file(dir / "mail.arc");
        return a;
    }();
    return o;
}

// The archive's title line (with its line end) and the code text after it.
std::string title_of(const std::string& text) { return text.substr(0, text.find('\n') + 1); }
std::string code_of(const std::string& text) { return text.substr(text.find('\n') + 1); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines, const std::string& line_end = "\n") {
    std::string out;
    for (const auto& line : lines) out += line + line_end;
    return out;
}

std::string crlf(const std::string& text) { return joined(lines_of(text), "\r\n"); }

std::string trailing_blanks(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] += std::string(1 + i % 3, i % 2 ? ' ' : '\t');
    return joined(lines);
}

// A line's trailing blanks taken off, after blanks were put inside and at
// the end of every line: the blanks inside stay. (The archive itself never
// ends a line with a blank.)
std::string trimmed(const std::string& text) {
    std::vector<std::string> lines = lines_of(trailing_blanks(text));
    for (auto& line : lines) {
        for (std::size_t pos = 17; pos < line.size(); pos += 18) line.insert(pos, 1, ' ');
        line.erase(line.find_last_not_of(" \t") + 1);
    }
    return joined(lines);
}

// Every line of code text indented; the title line stays at the start of
// its line, where a reader looks for it.
std::string indented(const std::string& text) {
    std::vector<std::string> lines = lines_of(code_of(text));
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = (i % 2 ? "    " : "\t") + lines[i];
    return title_of(text) + joined(lines);
}

std::string rewrapped(const std::string& text, std::size_t width) {
    std::string flat;
    for (char c : code_of(text)) {
        if (c != '\n') flat.push_back(c);
    }
    std::string out = title_of(text);
    for (std::size_t pos = 0; pos < flat.size(); pos += width) out += flat.substr(pos, width) + "\n";
    return out;
}

std::string signed_off(const std::string& text) { return text + "-- \nsomeone\nsomewhere, far away\n"; }

const std::string MAIL_HEADERS =
    "From: sender@example.org\n"
    "To: reader@example.org\n"
    "Subject: the files, as promised\n"
    "Date: Mon, 1 Jan 1990 00:00:00 +0000\n"
    "\n"
    "Hello,\n"
    "here are the files, packed as text; cut below this line, then run jov x.\n"
    "   ,an indented comma does not start the archive\n"
    "\n";

std::string with_headers(const std::string& text) { return MAIL_HEADERS + text; }

std::string pasted_twice(const std::string& text) { return text + "\nand once more:\n\n" + text; }

std::string everything(const std::string& text) {
    return crlf(with_headers(signed_off(indented(rewrapped(trailing_blanks(text), 76)))));
}

struct MailCase {
    const char* label;
    std::function<std::string(const std::string&)> transform;
};

void PrintTo(const MailCase& c, std::ostream* os) { *os << c.label; }

std::string case_label(const ::testing::TestParamInfo<MailCase>& param) { return param.param.label; }

class MailTransport : public ::testing::TestWithParam<MailCase> {};

TEST_P(MailTransport, ArchiveStillListsAndExtractsExactly) {
    const Original& o = original();
    const std::string mailed = GetParam().transform(o.text);
    ASSERT_NE(mailed, o.text);
    ScratchDir dir;
    write_file(dir / "mailed.txt", mailed);

    const RunResult listed = run_jov(dir.path(), {"l", "mailed.txt"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  4 file(s) processed.\n"), std::string::npos) << listed.err;

    const RunResult extracted = run_jov(dir.path(), {"x", "mailed.txt"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err.find("CRC error"), std::string::npos) << extracted.err;
    for (std::size_t i = 0; i < o.names.size(); ++i) {
        ASSERT_TRUE(fs::exists(dir / o.names[i])) << o.names[i] << "\n" << extracted.err;
        EXPECT_EQ(read_file(dir / o.names[i]), o.contents[i]) << o.names[i];
    }

    const RunResult printed = run_jov(dir.path(), {"p", "mailed.txt", "letter.txt"});
    EXPECT_EQ(printed.out, o.contents[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailTransport,
    ::testing::Values(MailCase{"CrLfLineEnds", crlf}, MailCase{"TrailingBlanksAdded", trailing_blanks},
                      MailCase{"TrailingBlanksRemoved", trimmed}, MailCase{"LinesIndented", indented},
                      MailCase{"RewrappedAt40", [](const std::string& archive) { return rewrapped(archive, 40); }},
                      MailCase{"RewrappedAt76", [](const std::string& archive) { return rewrapped(archive, 76); }},
                      MailCase{"RewrappedAt1", [](const std::string& archive) { return rewrapped(archive, 1); }},
                      MailCase{"SignatureAfterTheEnd", signed_off},
                      MailCase{"MailHeadersAndCoveringNote", with_headers}, MailCase{"AllAtOnce", everything}),
    case_label);

// A quoted reply whose text ends in a bare quote mark, without a line end
// after it: that last line holds the whole prefix and nothing else, so it
// is as empty as it would be with its line end. Here the archive has no end
// marker, so the reading comes to that line looking for a header.
TEST(MailTransportQuoting, ALastLineOfTheBarePrefixIsEmpty) {
    ArchiveOptions options;
    options.end_marker = false;
    const std::string archive = build_archive({{"note.txt", "quoted to the end\n"}}, options);
    std::string quoted;
    for (const std::string& line : lines_of(archive)) quoted += "> " + line + "\n";
    for (const std::string ending : {">", ">\n", "> ", ">>"}) {
        SCOPED_TRACE("ending \"" + ending + "\"");
        ScratchDir dir;
        write_file(dir / "reply.txt", quoted + ending);
        const RunResult tested = run_jov(dir.path(), {"t", "reply.txt"});
        // Two marks are more than the prefix: that line is text, read as code.
        const bool read_as_code = ending == ">>";
        EXPECT_EQ(tested.status, read_as_code ? 1 : 0) << tested.err;
        EXPECT_NE(tested.err.find("Testing note.txt . OK\n"), std::string::npos) << tested.err;
        EXPECT_EQ(tested.err.find("Header sum error") != std::string::npos, read_as_code) << tested.err;
    }
}

// A mailed archive updated with d is written afresh in the program's own
// form: its members are unchanged and the mail's additions are gone.
TEST(MailTransportUpdate, DeletingFromAMailedArchiveWritesACleanArchive) {
    const Original& o = original();
    ScratchDir dir;
    write_file(dir / "mail.arc", everything(o.text));
    const RunResult deleted = run_jov(dir.path(), {"d", "mail.arc", "image.bin"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_NE(deleted.err.find("Updated archive: mail.arc\n  1 file(s) processed.\n"), std::string::npos)
        << deleted.err;
    const std::string text = read_file(dir / "mail.arc");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("someone"), std::string::npos);
    EXPECT_EQ(text.rfind(",JOV e-mailable archive: mail.arc\n", 0), 0u);
    for (const auto& line : lines_of(code_of(text))) EXPECT_LE(line.size(), 60u);

    const RunResult extracted = run_jov(dir.path(), {"x", "mail.arc"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
    for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(read_file(dir / o.names[i]), o.contents[i]) << o.names[i];
}

// An archive pasted twice into one message is read twice: each copy is
// announced by its title line, the report counts both, and the second
// copy's files already exist (declined here: standard input is empty).
TEST(MailTransportUpdate, APastedArchiveIsReadOncePerCopy) {
    const Original& o = original();
    ScratchDir dir;
    write_file(dir / "mailed.txt", pasted_twice(o.text));
    const std::string title = concatenated({"\n", title_of(o.text).substr(1), "\n"});

    const RunResult listed = run_jov(dir.path(), {"l", "mailed.txt"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind(title, 0), 0u) << listed.err;
    EXPECT_NE(listed.out.find(title, title.size()), std::string::npos) << listed.err;
    EXPECT_NE(listed.out.find("  8 file(s) processed.\n"), std::string::npos) << listed.err;

    const RunResult extracted = run_jov(dir.path(), {"x", "mailed.txt"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err.find("CRC error"), std::string::npos) << extracted.err;
    for (std::size_t i = 0; i < o.names.size(); ++i) {
        EXPECT_EQ(read_file(dir / o.names[i]), o.contents[i]) << o.names[i];
        EXPECT_NE(extracted.err.find("File " + o.names[i] + " already exists."), std::string::npos) << extracted.err;
    }

    const RunResult printed = run_jov(dir.path(), {"p", "mailed.txt", "letter.txt"});
    EXPECT_EQ(printed.out, o.contents[0]);  // the early stop: the name was met
}

// A message with two different archives: x, p, l and t read both; d, which
// could only rewrite the first, refuses the text before anything is written.
TEST(MailTransportUpdate, EveryArchiveOfAMessageIsRead) {
    const Original& o = original();
    ScratchDir dir;
    write_file(dir / "other.txt", "another archive's member");
    ASSERT_EQ(run_jov(dir.path(), {"a", "other.arc", "other.txt"}).status, 0);
    fs::remove(dir / "other.txt");
    const std::string two = o.text + "\n" + read_file(dir / "other.arc");
    write_file(dir / "two.txt", two);
    const RunResult listed = run_jov(dir.path(), {"l", "two.txt"});
    EXPECT_NE(listed.out.find("  5 file(s) processed.\n"), std::string::npos) << listed.err;
    EXPECT_NE(listed.out.find("other.txt"), std::string::npos) << listed.err;
    const RunResult extracted = run_jov(dir.path(), {"x", "two.txt"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_file(dir / "other.txt"), "another archive's member");
    EXPECT_EQ(read_file(dir / "letter.txt"), o.contents[0]);

    const RunResult deleted = run_jov(dir.path(), {"d", "two.txt", "letter.txt"});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_NE(deleted.err.find("More than one archive in two.txt\n"), std::string::npos) << deleted.err;
    EXPECT_EQ(read_file(dir / "two.txt"), two);
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"big.txt", "empty.txt", "image.bin", "letter.txt",
                                                              "other.arc", "other.txt", "two.txt"}));
}

// Two small archives, one after the other, bare and quoted as a reply: the
// whole text is read before the first archive ends, and the second is
// still found after the end of the text was met.
TEST(MailTransportUpdate, ASecondSmallArchiveIsFoundAfterTheTextEnded) {
    ScratchDir dir;
    write_file(dir / "one.txt", "one\n");
    write_file(dir / "two.txt", "two\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "one.arc", "one.txt"}).status, 0);
    ASSERT_EQ(run_jov(dir.path(), {"a", "two.arc", "two.txt"}).status, 0);
    const std::string both = read_file(dir / "one.arc") + "\n" + read_file(dir / "two.arc");
    std::string quoted;
    for (const std::string& line : lines_of(both)) quoted += "> " + line + "\n";
    for (const auto& [label, text] : {std::pair<std::string, std::string>{"bare", both}, {"quoted", quoted}}) {
        SCOPED_TRACE(label);
        write_file(dir / "both.txt", text);
        const RunResult listed = run_jov(dir.path(), {"l", "both.txt"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("\nJOV e-mailable archive: two.arc\n"), std::string::npos) << listed.err;
        EXPECT_NE(listed.out.find("\ntwo.txt "), std::string::npos) << listed.err;
        EXPECT_NE(listed.out.find("  2 file(s) processed.\n"), std::string::npos) << listed.err;
    }
}

}  // namespace
