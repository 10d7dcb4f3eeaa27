// Whole runs of the listing (its table and JSON form on standard output),
// of the messages that name a refused file with the system's reason, and of
// the modification times that x gives files from their members' stamps.
#include <cstdlib>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

// The header's widths differ from the rows': a name gets 14 columns and a size 10 after one blank,
// so the sizes end in column 25, right under the end of "Original Size", and the CRC ends in
// column 30.
const std::string LIST_HEAD =
    "Filename    Original Size  CRC Method\n"
    "----------- ------------- ---- ------\n";

// The default title is the one expected for an archive built under the name test.arc without a
// title of its own. The echo has an empty line on each side, so it takes three lines of output.
std::string title_echo(const std::string& title = "JOV e-mailable archive: test.arc") { return "\n" + title + "\n\n"; }

RunOptions in_locale(const std::string& locale) {
    RunOptions options;
    // LC_ALL overrides LANG and the other LC_ variables, so the caller's own locale cannot change
    // the result.
    options.environment = {"LC_ALL=" + locale};
    options.close_stdin = true;
    return options;
}

// A shell command in dir (for redirections run_jov does not offer); the
// error stream is returned in err.
int run_shell(const fs::path& dir, const std::string& command, std::string& err) {
    // The error redirection comes last and thus belongs to the command, which may already carry
    // its own redirection of standard output. The single quotes keep blanks in the path together
    // but would not survive a quote mark in it. With /dev/null as input, a prompt meets the end of
    // the file instead of waiting.
    const std::string line = "cd '" + dir.string() + "' && " + command + " 2>err.txt </dev/null";
    const int status = std::system(line.c_str());
    err = read_file(dir / "err.txt");
    // The file is removed so that a later look at the directory finds only what the command itself
    // left there.
    fs::remove(dir / "err.txt");
    // The status of system() is packed and must be taken apart before it is compared. A shell that
    // was ended by a signal gives -1, which no expected exit status equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- A reader of the flat JSON objects that l --json writes ----

struct JsonValue {
    // For a null, text stays empty, so a test that must tell a null from an empty string has to
    // look at this flag.
    bool is_null = false;
    bool is_string = false;
    std::string text;  // a string's bytes (UTF-8), or a number as written
};

// Appends one code point of up to 16 bits, which is all that four hex digits can give, in one to
// three bytes. For example 0x9B gives 0xC0 | 2 and 0x80 | 0x1B, the bytes C2 9B, and 0xFFFD gives
// EF BF BD.
void put_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Parses one line holding one object of strings, numbers and nulls; the
// keys in their order go to keys. Throws on anything else.
std::map<std::string, JsonValue> parse_object(const std::string& line, std::vector<std::string>& keys) {
    std::size_t i = 0;
    // Both lambdas share the position i by reference, and each leaves it just after what it has
    // read.
    const auto expect = [&](char c) {
        if (i >= line.size() || line[i] != c)
            throw std::runtime_error("expected " + std::string(1, c) + " at " + std::to_string(i));
        ++i;
    };
    const auto string = [&] {
        expect('"');
        std::string out;
        while (i < line.size() && line[i] != '"') {
            const auto c = static_cast<unsigned char>(line[i++]);
            // JSON allows control characters below 0x20 only as escapes, so a raw one is an error
            // in the output. The byte 0x7F and the bytes of UTF-8 sequences pass through here
            // unchanged.
            if (c < 0x20) throw std::runtime_error("raw control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // Unlike the index operator, at() throws when the backslash was the last character of
            // the line.
            const char e = line.at(i++);
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u':
                    put_utf8(out, static_cast<unsigned>(std::stoul(line.substr(i, 4), nullptr, 16)));
                    i += 4;
                    break;
                default:
                    throw std::runtime_error("bad escape");
            }
        }
        expect('"');
        return out;
    };
    std::map<std::string, JsonValue> object;
    expect('{');
    while (true) {
        const std::string key = string();
        expect(':');
        JsonValue value;
        // At the end of the line this comparison just fails, and the index operator in the next
        // branch yields a null character, so a missing value falls through to the digits and ends
        // as "bad value".
        if (line.compare(i, 4, "null") == 0) {
            value.is_null = true;
            i += 4;
        } else if (line[i] == '"') {
            value.is_string = true;
            value.text = string();
        } else {
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) value.text += line[i++];
            if (value.text.empty()) throw std::runtime_error("bad value for " + key);
        }
        keys.push_back(key);
        // If a key came twice, the later value would replace the earlier one here, but keys would
        // hold both, so a comparison with the expected order would still show it.
        object[key] = value;
        if (line[i] == ',') {
            ++i;
            continue;
        }
        expect('}');
        break;
    }
    if (i != line.size()) throw std::runtime_error("text after the object");
    return object;
}

// The line ends are not part of the results, and an empty text gives no lines. An unfinished last
// line is not returned but fails the calling test, as each line of output must be complete.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const char b : bytes) {
        // A plain char may be signed, and a byte such as 0xFF would then become a negative index.
        // As unsigned it is 255, which gives 15 and 15, hence "ff".
        hex += digits[static_cast<unsigned char>(b) >> 4];
        hex += digits[static_cast<unsigned char>(b) & 15];
    }
    return hex;
}

// Members whose names are hard to show: UTF-8 of several widths, bytes that
// are no UTF-8, quotes, backslashes, controls, a long name, an empty file.
std::vector<MemberSpec> odd_members() {
    // The tests pick these members by index, so their order matters. In the name with controls,
    // the literal is split because "\x7fc1" would be read as one longer hex escape. Its 17 bytes
    // are 3 + 1 + 4 + 1 + 2 + 1 + 1 + 2 + 2, the last two being the UTF-8 form of the control
    // U+009B.
    return {
        {.name = "plain.txt", .data = "plain\n"},
        {.name = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\x90\x8d.c", .data = "cjk"},  // 10 columns, 14 bytes
        {.name = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.t", .data = "e"},  // 11, 20
        {.name = "bad\xff\xfe.bin", .data = std::string(300, 'b')},
        {.name = "q\"uote\\back", .data = "q"},
        {.name = std::string("tab\there\nnl\x01\x7f"
                             "c1\xc2\x9b",
                             17),
         .data = "c"},
        {.name = "a-name-of-twenty-six-bytes", .data = ""},
    };
}

// ---------------------------------------------------------------- listing

TEST(Listing, TableIsOnStandardOutputAndMessagesOnTheErrorStream) {
    ScratchDir dir;
    write_file(dir / "test.arc", build_archive({{.name = "one", .data = "1"}, {.name = "two", .data = "22"}}));
    // One of the two names is in the archive and one is not: the run lists what it finds, counts
    // only that, and reports the other through its message and status 2.
    const RunResult listed = run_jov(dir.path(), {"l", "test.arc", "two", "absent"}, in_locale("C"));
    EXPECT_EQ(listed.status, 2);
    char row[64];
    std::snprintf(row, sizeof row, "two                     2 %04X -lh0-\n", static_cast<unsigned>(crc16("22")));
    EXPECT_EQ(listed.out, title_echo() + LIST_HEAD + row + "  1 file(s) processed.\n");
    EXPECT_EQ(listed.err, "absent: not in archive\n");

    // The other commands keep their title echo and count on the error stream.
    const RunResult tested = run_jov(dir.path(), {"t", "test.arc"});
    EXPECT_EQ(tested.out, "");
    EXPECT_TRUE(tested.err.starts_with(title_echo())) << tested.err;
}

// The name column is 14 wide. A name that fits is padded to it by its display width, not its byte
// count; a longer one gets a line of its own, followed by a row that starts with 14 blanks.
TEST(Listing, ColumnsAlignByDisplayWidthInTheLocale) {
    ScratchDir dir;
    write_file(dir / "test.arc", build_archive(odd_members()));
    const auto row = [](const std::string& shown, const MemberSpec& m) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, " %10zu %04X -lh0-\n", m.data.size(),
                      static_cast<unsigned>(crc16(m.data)));
        return shown + numbers;
    };
    const std::vector<MemberSpec> m = odd_members();
    const std::string blanks(14, ' ');
    // In UTF-8 each character is one column here (the CJK ones two); the
    // bytes 0xff and 0xfe one each.
    const RunResult in_utf8 = run_jov(dir.path(), {"l", "test.arc"}, in_locale("C.UTF-8"));
    EXPECT_EQ(in_utf8.status, 0) << in_utf8.err;
    EXPECT_EQ(in_utf8.err, "");
    const std::vector<std::string> got = lines_of(in_utf8.out);
    // Three lines of title echo, two of header, nine for the seven members (two of them take two
    // lines each) and one for the count. The first member is therefore at index 5.
    ASSERT_EQ(got.size(), 3u + 2u + 9u + 1u) << in_utf8.out;
    EXPECT_EQ(got[5] + "\n", row("plain.txt     ", m[0]));
    EXPECT_EQ(got[6] + "\n", row(m[1].name + "    ", m[1]));
    EXPECT_EQ(got[7] + "\n", row(m[2].name + "   ", m[2]));
    // The invalid bytes are passed on as they are and counted as one column each: 9 columns and 5
    // blanks.
    EXPECT_EQ(got[8] + "\n", row("bad\xff\xfe.bin     ", m[3]));
    EXPECT_EQ(got[9] + "\n", row("q\"uote\\back   ", m[4]));
    // Each control becomes one question mark. The two bytes of U+009B are one character in this
    // locale, so they give a single mark and the 17 bytes show as 16 columns.
    EXPECT_EQ(got[10], "tab?here?nl??c1?");  // 16 columns: a line of its own
    EXPECT_EQ(got[11] + "\n", row(blanks, m[5]));
    EXPECT_EQ(got[12], "a-name-of-twenty-six-bytes");
    EXPECT_EQ(got[13] + "\n", row(blanks, m[6]));

    // In the C locale every byte is a column: the 20 bytes of the accented
    // name no longer fit.
    const RunResult in_c = run_jov(dir.path(), {"l", "test.arc"}, in_locale("C"));
    EXPECT_EQ(in_c.status, 0) << in_c.err;
    const std::vector<std::string> c_lines = lines_of(in_c.out);
    // One line more than before: only the accented name changes from one line to two, which also
    // moves the members after it down by one.
    ASSERT_EQ(c_lines.size(), got.size() + 1) << in_c.out;
    EXPECT_EQ(c_lines[6] + "\n", row(m[1].name, m[1]));  // 14 bytes: fits exactly
    EXPECT_EQ(c_lines[7], m[2].name);
    EXPECT_EQ(c_lines[8] + "\n", row(blanks, m[2]));
}

TEST(Listing, JsonFormHasOneObjectPerMemberMatchingTheTable) {
    ScratchDir dir;
    ArchiveOptions options;
    // The title holds a quote, a backslash and a control, so it needs escapes in the JSON form,
    // where it must come back exactly, while the echo replaces the control with a question mark.
    options.title = "JOV e-mailable archive: \"odd\" \\ title\x01";
    const std::vector<MemberSpec> members = odd_members();
    write_file(dir / "test.arc", build_archive(members, options));
    const RunResult json = run_jov(dir.path(), {"l", "--json", "test.arc"}, in_locale("C.UTF-8"));
    EXPECT_EQ(json.status, 0) << json.err;
    // Standard output holds the objects alone; the echo and count stay on
    // the error stream.
    EXPECT_EQ(json.err, "\nJOV e-mailable archive: \"odd\" \\ title?\n\n  7 file(s) processed.\n");
    const std::vector<std::string> lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), members.size()) << json.out;
    const std::vector<std::string> field_order = {"title",  "name", "name_hex",   "size",    "packed_size",
                                                  "method", "crc",  "time_stamp", "modified"};
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const MemberSpec& m = members[i];
        // A fresh vector for each line, because parse_object only appends and the order is
        // compared below.
        std::vector<std::string> keys;
        const auto object = parse_object(lines[i], keys);
        EXPECT_EQ(keys, field_order);
        EXPECT_EQ(object.at("title").text, options.title);
        EXPECT_EQ(object.at("name_hex").text, hex_of(m.name));
        EXPECT_EQ(object.at("size").text, std::to_string(m.data.size()));
        // The method -lh0- stores the data without packing it, so both sizes are the same.
        EXPECT_EQ(object.at("packed_size").text, std::to_string(m.data.size()));
        EXPECT_EQ(object.at("method").text, "-lh0-");
        char crc[8];
        std::snprintf(crc, sizeof crc, "%04X", static_cast<unsigned>(crc16(m.data)));
        EXPECT_EQ(object.at("crc").text, crc);
        EXPECT_EQ(object.at("time_stamp").text, "0");
        // A stamp of 0 means that the member has no time, which is shown as null and not as the
        // start of some calendar.
        EXPECT_TRUE(object.at("modified").is_null);
    }
    // As text: valid UTF-8 and controls come back as they are (the escapes
    // undone); each byte that is no UTF-8 became U+FFFD.
    std::vector<std::string> keys;
    EXPECT_EQ(parse_object(lines[1], keys).at("name").text, members[1].name);
    EXPECT_EQ(parse_object(lines[3], keys).at("name").text, "bad\xef\xbf\xbd\xef\xbf\xbd.bin");
    EXPECT_EQ(parse_object(lines[4], keys).at("name").text, members[4].name);
    EXPECT_EQ(parse_object(lines[5], keys).at("name").text, members[5].name);
    // This looks at the raw line, because the parser also accepts 0x7F and U+009B unescaped, and
    // the comparison of the parsed name could not tell whether they had been escaped.
    EXPECT_NE(lines[5].find("tab\\there\\nnl\\u0001\\u007fc1\\u009b"), std::string::npos);

    // The same members as the table lists, in its order.
    const RunResult table = run_jov(dir.path(), {"l", "test.arc"}, in_locale("C.UTF-8"));
    // Each search starts after the row found before it, so the rows must come in the members'
    // order. Size and CRC are used to find a row because the table may show a name altered or on
    // another line.
    std::size_t from = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, " %10zu %04X -lh0-\n", members[i].data.size(),
                      static_cast<unsigned>(crc16(members[i].data)));
        const std::size_t at = table.out.find(numbers, from);
        ASSERT_NE(at, std::string::npos) << i << table.out;
        from = at + 1;
    }
}

// On Linux each write to /dev/full fails as if the disk were full. Both forms must report that and
// not end with status 0 after losing their output.
TEST(Listing, FailedWriteOfTheListingFailsTheRun) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ScratchDir dir;
    write_file(dir / "test.arc", build_archive({{.name = "one", .data = "1"}}));
    // The blank at the end of the second form separates the option from the archive name that is
    // joined to it.
    for (const char* form : {"", "--json "}) {
        SCOPED_TRACE(form);
        std::string err;
        const int status = run_shell(dir.path(), "'" + jov_binary() + "' l " + form + "test.arc >/dev/full", err);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(ends_with_refusal(err, "Can't write", "standard output", "No space left on device")) << err;
    }
}

// ---------------------------------------------------------------- messages with reasons

TEST(Refusals, ArchiveThatCannotBeOpenedOrRead) {
    ScratchDir dir;
    fs::create_directory(dir / "folder");
    write_file(dir / "test.arc", build_archive({{.name = "one", .data = "1"}}));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A directory can be opened for reading and fails only at the first read, hence "Can't read"
    // for the folder and "Can't open" for the others. A path that goes through a plain file has a
    // reason of its own, "Not a directory".
    const Case cases[] = {
        {{"l", "nothere.jov"}, "\nCan't open nothere.jov: No such file or directory\n"},
        {{"x", "nothere.jov"}, "\nCan't open nothere.jov: No such file or directory\n"},
        {{"d", "nothere.jov", "a"}, "\nCan't open nothere.jov: No such file or directory\n"},
        {{"l", "folder"}, "\nCan't read folder: Is a directory\n"},
        {{"t", "folder"}, "\nCan't read folder: Is a directory\n"},
        {{"l", "test.arc/inside"}, "\nCan't open test.arc/inside: Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult run = run_jov(dir.path(), c.args);
        // Status 1 means that the archive itself could not be used; a run that only had to pass
        // over some names ends with 2.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Refusals, FilesToAddAndFilesToExtract) {
    ScratchDir dir;
    write_file(dir / "here.txt", "here\n");
    const RunResult added = run_jov(dir.path(), {"a", "new.arc", "here.txt", "gone.txt"});
    // The file that is there is still added, so the missing one gives status 2 and not 1.
    EXPECT_EQ(added.status, 2);
    EXPECT_NE(added.err.find("\nCan't open gone.txt: No such file or directory\n"), std::string::npos) << added.err;

    // A directory where x would make the file, and a file where a
    // directory must be.
    write_file(dir / "test.arc",
               build_archive({{.name = "place", .data = "1"}, {.name = "here.txt/below", .data = "2"}}));
    fs::create_directory(dir / "place");
    RunOptions no_answer;
    // After each refusal x asks for another name. With no input there is no answer, so the member
    // is given up and the run goes on to the next one. Both still count as processed.
    no_answer.close_stdin = true;
    const RunResult extracted = run_jov(dir.path(), {"x", "test.arc"}, no_answer);
    EXPECT_EQ(extracted.status, 2);
    EXPECT_EQ(extracted.err, title_echo() +
                                 "Can't open place: Is a directory\nNew filename: Not extracted\n"
                                 "Can't open here.txt/below: Not a directory\nNew filename: Not extracted\n"
                                 "  2 file(s) processed.\n");
}

TEST(Refusals, PermissionDeniedToAnotherUser) {
    // Root passes the permission checks on files, so the refusals can only be seen by a process
    // run as another user, and only root can start one.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ScratchDir dir;
    // The other user must be able to enter this directory and create mine.arc in it; the refusals
    // below then come from the modes of the single files.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    write_file(dir / "test.arc", build_archive({{.name = "one", .data = "1"}}));
    write_file(dir / "secret.txt", "secret\n");
    write_file(dir / "open.txt", "open\n");
    // Mode 0600 leaves access to the owner alone, here root.
    ASSERT_EQ(chmod((dir / "test.arc").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir / "secret.txt").c_str(), 0600), 0);
    RunOptions other;
    other.user = OTHER_USER;
    other.group = OTHER_USER;

    const RunResult listed = run_jov(dir.path(), {"l", "test.arc"}, other);
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "\nCan't open test.arc: Permission denied\n");

    const RunResult added = run_jov(dir.path(), {"a", "mine.arc", "secret.txt", "open.txt"}, other);
    EXPECT_EQ(added.status, 2);
    // The refusal comes before the first "Adding" line, and the file that can be read is still
    // added.
    EXPECT_TRUE(added.err.starts_with("Can't open secret.txt: Permission denied\nAdding open.txt ")) << added.err;
    fs::remove(dir / "mine.arc");
    // A directory the user may not write: the update's temporary archive
    // cannot be made there.
    fs::create_directory(dir / "ro");
    write_file(dir / "ro" / "f", "f\n");
    // Others may enter the directory and read f, but may not create a file in it.
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0755), 0);
    const RunResult readonly = run_jov(dir / "ro", {"a", "new.arc", "f"}, other);
    EXPECT_EQ(readonly.status, 1);
    EXPECT_TRUE(ends_with_refusal(readonly.err, "Can't open temporary file", "", "Permission denied")) << readonly.err;
    // The failed update leaves nothing behind, neither a new archive nor a temporary one.
    EXPECT_EQ(entry_names(dir / "ro"), std::set<std::string>{"f"});
}

TEST(Refusals, FullDiskOnStandardOutput) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ScratchDir dir;
    // Random bytes hardly pack, so the archive and the printed member are both large, about 30000
    // bytes or more of output.
    write_file(dir / "data.txt", random_bytes(30000, 3));
    ASSERT_EQ(run_jov(dir.path(), {"a", "test.arc", "data.txt"}).status, 0);
    // The first command sends a new archive to standard output, the second a member's contents.
    // The archive that p reads was made above with a normal output.
    for (const std::string command : {"a - data.txt", "p test.arc"}) {
        SCOPED_TRACE(command);
        std::string err;
        const int status = run_shell(dir.path(), "'" + jov_binary() + "' " + command + " >/dev/full", err);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(ends_with_refusal(err, "Can't write", "standard output", "No space left on device")) << err;
    }
}

// ---------------------------------------------------------------- dates

std::int64_t mtime_of(const fs::path& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path.string());
    // Only the whole seconds count, which is also the unit of the stamps and of time().
    return st.st_mtim.tv_sec;
}

// The disk-directory form of a local date and time.
std::uint32_t dos_stamp(int year, int month, int day, int hour, int minute, int second) {
    const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return (date << 16) | time;
}

// A dos_stamp value holds local time, so the same archive gives different moments in different
// zones, while the stamp of the level 2 member is seconds since 1970 in UTC and gives the same one
// everywhere.
TEST(Dates, ExtractedFilesTakeTheirMembersStamps) {
    constexpr std::int64_t JAN_2010_UTC = 1262304000;  // 2010-01-01 00:00:00 UTC
    ScratchDir dir;
    const std::vector<MemberSpec> members = {
        {.name = "dos.txt", .data = "dos\n", .time_stamp = dos_stamp(2010, 1, 1, 0, 0, 0)},
        {.name = "late.txt", .data = "late\n", .time_stamp = dos_stamp(2021, 7, 15, 13, 45, 58)},
        {.name = "unix.txt", .data = "unix\n", .time_stamp = 1234567890, .level = 2},
        {.name = "none.txt", .data = "none\n"},
        {.name = "bad.txt", .data = "bad\n", .time_stamp = dos_stamp(2010, 2, 30, 0, 0, 0)},  // 30 February
    };
    write_file(dir / "test.arc", build_archive(members));
    struct Zone {
        std::string tz;
        std::int64_t offset;  // seconds east of UTC
    };
    // In a TZ value the sign is turned round: JST-9 lies nine hours east of UTC. Midnight there
    // comes earlier, so dos.txt gets 1262304000 - 32400 = 1262271600.
    for (const Zone& zone : {Zone{"UTC0", 0}, Zone{"JST-9", 9 * 3600}}) {
        // The times must not depend on how many threads do the work.
        for (const char* threads : {"JOV_THREADS=1", "JOV_THREADS=4"}) {
            SCOPED_TRACE(zone.tz + " " + threads);
            // A new directory for each round, so that no file of the round before is in the way or
            // passes its time on.
            ScratchDir out;
            RunOptions options;
            options.environment = {"TZ=" + zone.tz, threads};
            // Taken before the run starts, so a file dated by its extraction cannot be older than
            // this.
            const std::int64_t before = static_cast<std::int64_t>(time(nullptr));
            const RunResult run = run_jov(out.path(), {"x", (dir / "test.arc").string()}, options);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(mtime_of(out / "dos.txt"), JAN_2010_UTC - zone.offset);
            EXPECT_EQ(mtime_of(out / "late.txt"), 1626356758 - zone.offset);  // 2021-07-15 13:45:58 UTC
            EXPECT_EQ(mtime_of(out / "unix.txt"), 1234567890);                // UTC whatever the zone
            EXPECT_GE(mtime_of(out / "none.txt"), before);                    // no stamp: the time of extraction
            EXPECT_GE(mtime_of(out / "bad.txt"), before);                     // no such date
            EXPECT_EQ(read_file(out / "late.txt"), "late\n");
        }
    }
    // The listing's JSON form shows the same moments.
    RunOptions utc;
    utc.environment = {"TZ=JST-9"};
    const RunResult json = run_jov(dir.path(), {"l", "--json", "test.arc"}, utc);
    const std::vector<std::string> lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), members.size());
    // In the members' order. The run is in the zone nine hours east, but the moments are written
    // in UTC: local midnight on 1 January 2010 is 15:00 on the day before.
    const char* expected[] = {"\"2009-12-31T15:00:00Z\"", "\"2021-07-15T04:45:58Z\"", "\"2009-02-13T23:31:30Z\"",
                              "null", "null"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The closing brace is part of the search, so "modified" must be the last field. For
        // bad.txt the stamp is not 0 and is shown as it is, though no date can be made from it.
        EXPECT_NE(lines[i].find("\"time_stamp\":" + std::to_string(members[i].time_stamp) +
                                ",\"modified\":" + expected[i] + "}"),
                  std::string::npos)
            << lines[i];
    }
}

TEST(Dates, InteropArchiveStampAndOwnArchivesNone) {
    ScratchDir out;
    RunOptions utc;
    // The stamp is a local time without its zone, so the zone is fixed here; otherwise the
    // expected number would depend on the machine.
    utc.environment = {"TZ=UTC0"};
    const fs::path archive = fs::path(JOV_INTEROP_DIR) / "text" / "lha213__lh5.txt";
    const RunResult run = run_jov(out.path(), {"x", archive.string()}, utc);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mtime_of(out / "GPL-2"), 1262304000);  // written 2010-01-01 00:00 on the writer's clock

    // jov's own archives carry no stamp: what x writes is dated now.
    write_file(out / "mine.txt", "mine\n");
    ASSERT_EQ(run_jov(out.path(), {"a", "mine.arc", "mine.txt"}).status, 0);
    // With the added file gone, x has no existing file to ask about, and the time read below can
    // only be that of the extracted one.
    fs::remove(out / "mine.txt");
    const std::int64_t before = static_cast<std::int64_t>(time(nullptr));
    ASSERT_EQ(run_jov(out.path(), {"x", "mine.arc"}).status, 0);
    EXPECT_GE(mtime_of(out / "mine.txt"), before);
}

}  // namespace

namespace {

// The bash completion offers member names read from the JSON form: each
// name's exact bytes, whatever they are, but none that holds a line end.
TEST(Completion, MemberNamesComeFromTheJsonForm) {
    if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
    ScratchDir dir;
    write_file(dir / "test.arc", build_archive(odd_members()));
    const std::string script = (fs::path(JOV_SOURCE_DIR) / "completion" / "jov.bash").string();
    std::string err;
    // After bash -c the first argument becomes $0 and the next $1, so the completion script and
    // the program arrive as arguments and need no quoting inside the command. The single quotes
    // keep the outer shell from replacing $0 and $1 itself.
    const int status = run_shell(dir.path(),
                                 "bash -c 'source \"$0\"; _jov_member_names \"$1\" test.arc' '" + script + "' '" +
                                     jov_binary() + "' >names.txt",
                                 err);
    EXPECT_EQ(status, 0) << err;
    std::string expected;
    for (const MemberSpec& m : odd_members()) {
        // The names are printed one to a line, so one with a line end inside would look like two.
        // That leaves six of the seven members.
        if (m.name.find('\n') == std::string::npos) expected += m.name + "\n";
    }
    // The bytes are compared exactly. The name with 0xFF and 0xFE must come back unchanged, which
    // the JSON field "name" could not give, as it holds U+FFFD in their place.
    EXPECT_EQ(read_file(dir / "names.txt"), expected);
}

}  // namespace
