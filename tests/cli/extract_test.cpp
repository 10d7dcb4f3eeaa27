// Whole runs of the x and p commands: round trips through the a command,
// the overwrite and new-name prompts, names that must not be created as
// they stand, damaged and unusual members, and the early stop.
#include <cstdlib>
#include <set>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "archive_reader.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

struct InputFile {
    std::string name;
    std::string content;
};

std::string title_echo(const std::string& archive) { return "\nJOV e-mailable archive: " + archive + "\n\n"; }

std::string processed(std::size_t n) { return "  " + std::to_string(n) + " file(s) processed.\n"; }

// One dot per chunk of up to 8192 bytes written to a file.
std::string chunk_dots(std::size_t size) { return std::string((size + 8191) / 8192, '.'); }

RunOptions with_input(const std::string& input) {
    RunOptions options;
    options.input = input;
    options.close_stdin = input.empty();
    return options;
}

// Adds the files to dir/archive with the a command.
fs::path add_with_jov(const fs::path& dir, const std::string& archive, const std::vector<InputFile>& files) {
    std::vector<std::string> args{"a", archive};
    for (const auto& f : files) {
        write_file(dir / f.name, f.content);
        args.push_back(f.name);
    }
    const RunResult run = run_jov(dir, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return dir / archive;
}

MemberSpec stored(const std::string& name, const std::string& data) {
    MemberSpec m;
    m.name = name;
    m.data = data;
    return m;
}

fs::path write_archive(const fs::path& dir, const std::vector<MemberSpec>& members, ArchiveOptions options = {}) {
    options.title = "JOV e-mailable archive: built.arc";
    write_file(dir / "built.arc", build_archive(members, options));
    return dir / "built.arc";
}

// The packed form the a command gives content, taken from its archive.
std::string packed_by_jov(const std::string& content) {
    ScratchDir dir;
    const ReadArchive archive = read_archive(read_file(add_with_jov(dir.path(), "p.arc", {{"f", content}})));
    EXPECT_EQ(archive.members.size(), 1u);
    if (archive.members.empty()) return {};
    EXPECT_EQ(archive.members[0].header.method, "-lh5-");
    return archive.members[0].data;
}

// Runs of one byte longer than the longest match, between short stretches.
std::string long_runs() {
    std::string s;
    for (int i = 0; i < 6; ++i) {
        s.append(257 + static_cast<std::size_t>(i) * 300, static_cast<char>("a\0\xff\x80 z"[i]));
        s += random_bytes(40, static_cast<std::uint32_t>(i + 1));
    }
    return s.append(5000, 'q');
}

TEST(RoundTrip, EveryFileComesBackByteForByte) {
    ScratchDir src;
    ScratchDir out;
    std::vector<InputFile> files = {{"empty", ""}, {"one", "A"}, {"two", std::string("\xff\0", 2)}};
    for (std::size_t size : {8191u, 8192u, 8193u, 16383u, 16384u, 16385u, 65536u}) {
        files.push_back({"s" + std::to_string(size), skewed_bytes(size, static_cast<std::uint32_t>(size))});
    }
    for (const char* source : {"cli/commands.cpp", "cli/extract_files.cpp", "lib/text/text_stream.cpp"}) {
        files.push_back({fs::path(source).filename().string(), read_file(fs::path(JOV_SOURCE_DIR) / source)});
    }
    files.push_back({"Mixed.Case.txt", "Names keep their case.\r\nAnd lines their ends.\n"});
    files.push_back({"noise.bin", random_bytes(20000, 99)});
    files.push_back({"runs.bin", long_runs()});
    if (fs::exists("/bin/ls")) files.push_back({"ls.bin", read_file("/bin/ls")});

    const fs::path archive = add_with_jov(src.path(), "rt.arc", files);
    const ReadArchive read = read_archive(read_file(archive));
    ASSERT_EQ(read.members.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& method = read.members[i].header.method;
        if (files[i].name == "noise.bin") {
            EXPECT_EQ(method, "-lh0-");
        } else if (files[i].content.size() > 8000) {
            EXPECT_EQ(method, "-lh5-") << files[i].name;
        }
    }

    const RunResult x = run_jov(out.path(), {"x", archive.string()}, with_input(""));
    EXPECT_EQ(x.status, 0) << x.err;
    std::string err = title_echo("rt.arc");
    for (const auto& f : files) err += "Extracting " + f.name + " " + chunk_dots(f.content.size()) + "\n";
    EXPECT_EQ(x.err, err + processed(files.size()));
    for (const auto& f : files) {
        ASSERT_TRUE(fs::exists(out / f.name)) << f.name;
        EXPECT_TRUE(read_file(out / f.name) == f.content) << f.name;
    }

    // p: the data on standard output and nothing else, no dots.
    const RunResult p = run_jov(out.path(), {"p", archive.string()});
    EXPECT_EQ(p.status, 0) << p.err;
    std::string all;
    err = title_echo("rt.arc");
    for (const auto& f : files) {
        all += f.content;
        err += "===== " + f.name + " =====\n\n";
    }
    EXPECT_TRUE(p.out == all);
    EXPECT_EQ(p.err, err + processed(files.size()));

    const RunResult one = run_jov(out.path(), {"p", archive.string(), "s16385"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(one.out == skewed_bytes(16385, 16385));
    EXPECT_EQ(one.err, title_echo("rt.arc") + "===== s16385 =====\n\n" + processed(1));
}

TEST(RoundTrip, SeveralMegabytesOfSkewedData) {
    ScratchDir src;
    ScratchDir out;
    const InputFile big{"big.dat", skewed_bytes(3u << 20, 2024)};
    const fs::path archive = add_with_jov(src.path(), "big.arc", {big});
    const RunResult x = run_jov(out.path(), {"x", archive.string()}, with_input(""));
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err,
              title_echo("big.arc") + "Extracting big.dat " + chunk_dots(big.content.size()) + "\n" + processed(1));
    EXPECT_TRUE(read_file(out / "big.dat") == big.content);
}

// Overwrite prompts. Each answer is a whole line: its first character that
// is not a blank decides, and the rest of the line goes with it.
TEST(ExtractPrompts, YesForTheFirstFileAndNoForTheSecond) {
    ScratchDir dir;
    const fs::path archive =
        write_archive(dir.path(), {stored("f1", "new one\n"), stored("f2", "new two\n"), stored("f3", "three\n")});
    write_file(dir / "f1", "old one\n");
    write_file(dir / "f2", "old two\n");
    const RunResult run = run_jov(dir.path(), {"x", "built.arc"}, with_input("y\nn\n"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, title_echo("built.arc") + "File f1 already exists.  Overwrite it?  \nExtracting f1 .\n" +
                           "File f2 already exists.  Overwrite it?  \nNot extracted\n" + "Extracting f3 .\n" +
                           processed(3));
    EXPECT_EQ(read_file(dir / "f1"), "new one\n");
    EXPECT_EQ(read_file(dir / "f2"), "old two\n");
    EXPECT_EQ(read_file(dir / "f3"), "three\n");
}

TEST(ExtractPrompts, AnswersToTheOverwritePrompt) {
    struct Case {
        std::string input;
        int prompts;
        bool overwritten;
    };
    const Case cases[] = {
        {"y\n", 1, true},    {"Y", 1, true},        {"n\n", 1, false},
        {"q\nN", 2, false},  {"", 1, false},  // end of input: not extracted, no repeat
        {"\n\ny", 3, true},  {"yes\n", 1, true},    {"No way\n", 1, false},
        {" \ty\n", 1, true}, {"qy\nn\n", 2, false},  // a 'y' later in the line answers nothing
        {" \n", 2, false},                           // a line of blanks repeats the prompt, then the end of input
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input \"" + c.input + "\"");
        ScratchDir dir;
        write_archive(dir.path(), {stored("f", "from archive\n"), stored("g", "next member\n")});
        write_file(dir / "f", "on disk\n");
        const RunResult run = run_jov(dir.path(), {"x", "built.arc"}, with_input(c.input));
        EXPECT_EQ(run.status, 0) << run.err;
        std::string err = title_echo("built.arc");
        for (int i = 0; i < c.prompts; ++i) err += "File f already exists.  Overwrite it?  \n";
        err += c.overwritten ? "Extracting f .\n" : "Not extracted\n";
        EXPECT_EQ(run.err, err + "Extracting g .\n" + processed(2));
        EXPECT_EQ(read_file(dir / "f"), c.overwritten ? "from archive\n" : "on disk\n");
        EXPECT_EQ(read_file(dir / "g"), "next member\n");
    }
}

// A member whose file cannot be created (here a file "nodir" stands where
// its name needs a directory) asks for a new name; an empty answer skips the
// member's data, so the member after it extracts. The end of standard input
// before any answer is a member not written: status 2.
TEST(ExtractPrompts, NewNameForAFileThatCannotBeCreated) {
    const std::string long_answer(240, 'n');
    const std::string cut(230, 'n');
    struct Case {
        std::string input;
        std::string dialogue;  // what the prompts show for the member nodir/x
        std::string created;   // the file that receives its data, or ""
    };
    const Case cases[] = {
        {"newname\n", "Can't open nodir/x: Not a directory\nNew filename: Extracting newname .\n", "newname"},
        {"\n", "Can't open nodir/x: Not a directory\nNew filename: Not extracted\n", ""},
        {"", "Can't open nodir/x: Not a directory\nNew filename: Not extracted\n", ""},
        {"nodir/y\nok\n",
         "Can't open nodir/x: Not a directory\nNew filename: Can't open nodir/y: Not a directory\nNew filename: "
         "Extracting ok .\n",
         "ok"},
        // A typed name is not tested for existence: it is overwritten.
        {"exists\n", "Can't open nodir/x: Not a directory\nNew filename: Extracting exists .\n", "exists"},
        // Cut to 230 characters; the rest of the line does not reach the
        // next prompt.
        {long_answer + "\nsecond\n", "Can't open nodir/x: Not a directory\nNew filename: Extracting " + cut + " .\n",
         cut},
        // The last member's empty line is an answer: nothing is left unasked.
        {"\n\n", "Can't open nodir/x: Not a directory\nNew filename: Not extracted\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input \"" + c.input.substr(0, 20) + "\"");
        ScratchDir dir;
        write_archive(dir.path(),
                      {stored("nodir/x", "payload\n"), stored("after.txt", "after\n"), stored("nodir/z", "zzz")});
        write_file(dir / "nodir", "a file, not a directory\n");
        write_file(dir / "exists", "old contents that are longer\n");
        const RunResult run = run_jov(dir.path(), {"x", "built.arc"}, with_input(c.input));
        const bool second = c.input.find("second") != std::string::npos;
        const bool all_answered = second || c.input == "\n\n";
        EXPECT_EQ(run.status, all_answered ? 0 : 2) << run.err;
        const std::string last = second ? "Can't open nodir/z: Not a directory\nNew filename: Extracting second .\n"
                                        : "Can't open nodir/z: Not a directory\nNew filename: Not extracted\n";
        EXPECT_EQ(run.err, title_echo("built.arc") + c.dialogue + "Extracting after.txt .\n" + last + processed(3));
        EXPECT_EQ(read_file(dir / "after.txt"), "after\n");
        if (!c.created.empty()) {
            ASSERT_TRUE(fs::exists(dir / c.created));
            EXPECT_EQ(read_file(dir / c.created), "payload\n");
        }
        EXPECT_EQ(read_file(dir / "nodir"), "a file, not a directory\n");
    }
}

// Names that reach outside the current directory are never created as
// they stand, nor tested for existence; p prints them as usual.
TEST(ExtractPrompts, NamesOutsideTheCurrentDirectoryAreNotUsed) {
    ScratchDir base;
    const fs::path work = base / "work";
    fs::create_directory(work);
    write_file(base / "victim-up", "keep\n");
    const std::string absolute = (base / "abs-target").string();
    write_archive(work, {stored(absolute, "absolute\n"), stored("../victim-up", "up\n"),
                         stored("a/../../deep-target", "deep\n"), stored("fine.txt", "fine\n"),
                         stored("a..b", "dots in a name\n"), stored("..", "dot dot\n"), stored("../typed", "typed\n")});
    // The last member's typed answer is used as typed.
    const RunResult run = run_jov(work, {"x", "built.arc"}, with_input("\n\n\n\n../typed-here\n"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, title_echo("built.arc") + "Can't open " + absolute + "\nNew filename: Not extracted\n" +
                           "Can't open ../victim-up\nNew filename: Not extracted\n" +
                           "Can't open a/../../deep-target\nNew filename: Not extracted\n" +
                           "Extracting fine.txt .\nExtracting a..b .\n" +
                           "Can't open ..\nNew filename: Not extracted\n" +
                           "Can't open ../typed\nNew filename: Extracting ../typed-here .\n" + processed(7));
    EXPECT_EQ(read_file(base / "victim-up"), "keep\n");
    EXPECT_EQ(read_file(base / "typed-here"), "typed\n");
    std::set<std::string> in_base, in_work;
    for (const auto& e : fs::directory_iterator(base.path())) in_base.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(work)) in_work.insert(e.path().filename().string());
    EXPECT_EQ(in_base, (std::set<std::string>{"work", "victim-up", "typed-here"}));
    EXPECT_EQ(in_work, (std::set<std::string>{"built.arc", "fine.txt", "a..b"}));

    const RunResult p = run_jov(work, {"p", "built.arc"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "absolute\nup\ndeep\nfine\ndots in a name\ndot dot\ntyped\n");
    EXPECT_NE(p.err.find("===== ../victim-up =====\n\n"), std::string::npos) << p.err;
}

// The text of the header of m as the builder writes it from column 0.
std::size_t header_text_length(const MemberSpec& m) {
    TextEncoder encoder;
    encoder.put_all(header_bytes(m), true);
    return encoder.text().size();
}

TEST(DamagedMembers, CorruptedStoredByteGivesCrcErrorAndTheRunGoesOn) {
    ScratchDir dir;
    const MemberSpec one = stored("one.txt", "0123456789ABCDEF");
    std::string text = build_archive({one, stored("two.txt", "second member\n")});
    // One data character of one.txt, in shift 0 like all its bytes.
    const std::size_t at = text.find('\n') + 1 + header_text_length(one) + 5;
    ASSERT_EQ(text[at], 'Y');  // the byte '5'
    text[at] = static_cast<char>(text[at] + 1);
    write_file(dir / "built.arc", text);

    const RunResult x = run_jov(dir.path(), {"x", "built.arc"}, with_input(""));
    EXPECT_EQ(x.status, 2) << x.err;
    EXPECT_EQ(x.err, title_echo("test.arc") + "Extracting one.txt .\nCRC error\nExtracting two.txt .\n" + processed(2));
    EXPECT_EQ(read_file(dir / "one.txt"), "0123466789ABCDEF");
    EXPECT_EQ(read_file(dir / "two.txt"), "second member\n");

    const RunResult p = run_jov(dir.path(), {"p", "built.arc"});
    EXPECT_EQ(p.status, 2) << p.err;
    EXPECT_EQ(p.out, "0123466789ABCDEFsecond member\n");
    EXPECT_EQ(p.err,
              title_echo("test.arc") + "===== one.txt =====\n\nCRC error\n===== two.txt =====\n\n" + processed(2));
}

TEST(DamagedMembers, UnknownMethodLeavesAnEmptyFileAndNoCrcVerdict) {
    struct Case {
        std::string method;
        unsigned shown;
    };
    const Case cases[] = {{"-lh6-", 54}, {"-lz5-", 53}, {"-lh0x", 48}, {"-LH5-", 53}, {"-lh1-", 49}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ScratchDir dir;
        MemberSpec odd = stored("odd.bin", "bytes of an unknown kind");
        odd.method = c.method;
        odd.crc = 0x1234;  // no comparison is made
        write_archive(dir.path(), {odd, stored("next.txt", "next\n")});
        const std::string unknown = "Unknown method: " + std::to_string(c.shown) + "\n\n";

        const RunResult x = run_jov(dir.path(), {"x", "built.arc"}, with_input(""));
        EXPECT_EQ(x.status, 2) << x.err;
        EXPECT_EQ(x.err,
                  title_echo("built.arc") + "Extracting odd.bin " + unknown + "Extracting next.txt .\n" + processed(2));
        ASSERT_TRUE(fs::exists(dir / "odd.bin"));
        EXPECT_EQ(fs::file_size(dir / "odd.bin"), 0u);
        EXPECT_EQ(read_file(dir / "next.txt"), "next\n");

        const RunResult p = run_jov(dir.path(), {"p", "built.arc"});
        EXPECT_EQ(p.status, 2) << p.err;
        EXPECT_EQ(p.out, "next\n");
        EXPECT_EQ(p.err, title_echo("built.arc") + "===== odd.bin =====\n" + unknown + "===== next.txt =====\n\n" +
                             processed(2));
    }
}

// The fourth method character '4' goes through the same decoder as '5'.
TEST(DamagedMembers, MethodFourDecodesLikeFive) {
    const std::string content = skewed_bytes(30000, 4);
    const std::string packed = packed_by_jov(content);
    for (const char* method : {"-lh4-", "-lh5-"}) {
        SCOPED_TRACE(method);
        ScratchDir dir;
        MemberSpec m;
        m.name = "packed.bin";
        m.method = method;
        m.data = packed;
        m.original_size = static_cast<std::uint32_t>(content.size());
        m.crc = crc16(content);
        write_archive(dir.path(), {m, stored("after.txt", "after\n")});
        const RunResult x = run_jov(dir.path(), {"x", "built.arc"}, with_input(""));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err,
                  title_echo("built.arc") + "Extracting packed.bin ....\nExtracting after.txt .\n" + processed(2));
        EXPECT_TRUE(read_file(dir / "packed.bin") == content);
        EXPECT_EQ(read_file(dir / "after.txt"), "after\n");
    }
}

// Extended headers are read through the decoder: their shift characters
// take effect. The first one here ends in shift 1 and is followed by the
// size 82 (a byte coded in shift 1 without a shift character of its own).
TEST(ExtendedHeaders, PassedOverWithTheirShifts) {
    ScratchDir dir;
    MemberSpec ext = stored("ext.txt", "extended data\n");
    ext.extended_headers = {std::string("\x01xyz\x9a", 5), "\x02" + std::string(78, 'Q') + "\x9a"};
    write_archive(dir.path(), {ext, stored("last.txt", "last\n")});

    const RunResult x = run_jov(dir.path(), {"x", "built.arc"}, with_input(""));
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, title_echo("built.arc") + "Extracting ext.txt There's an extended header of size 7\n" +
                         "There's an extended header of size 82\n.\nExtracting last.txt .\n" + processed(2));
    EXPECT_EQ(read_file(dir / "ext.txt"), "extended data\n");
    EXPECT_EQ(read_file(dir / "last.txt"), "last\n");

    const RunResult p = run_jov(dir.path(), {"p", "built.arc", "ext.txt"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "extended data\n");
    EXPECT_EQ(p.err, title_echo("built.arc") + "===== ext.txt =====\nThere's an extended header of size 7\n" +
                         "There's an extended header of size 82\n\n" + processed(1));
}

// In a packed member the extended headers count against the packed size:
// the decoder takes only the packed data, and the next member follows.
TEST(ExtendedHeaders, PackedMemberReadsOnlyItsData) {
    ScratchDir dir;
    const std::string content = skewed_bytes(12000, 8);
    MemberSpec packed;
    packed.name = "packed.bin";
    packed.method = "-lh5-";
    packed.data = packed_by_jov(content);
    packed.original_size = static_cast<std::uint32_t>(content.size());
    packed.crc = crc16(content);
    packed.extended_headers = {std::string("\x01hello\xa0", 7)};
    write_archive(dir.path(), {packed, stored("last.txt", "last\n")});

    const RunResult x = run_jov(dir.path(), {"x", "built.arc"}, with_input(""));
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, title_echo("built.arc") + "Extracting packed.bin There's an extended header of size 9\n..\n" +
                         "Extracting last.txt .\n" + processed(2));
    EXPECT_TRUE(read_file(dir / "packed.bin") == content);
    EXPECT_EQ(read_file(dir / "last.txt"), "last\n");
}

TEST(ExtendedHeaders, TextEndingInsideOneCannotBeRead) {
    ScratchDir dir;
    MemberSpec m = stored("cut.txt", "data after the extended header\n");
    m.extended_headers = {std::string(40, 'A')};
    ArchiveOptions options;
    options.end_marker = false;
    std::string text = build_archive({m}, options);
    text.resize(text.find('\n') + 1 + header_text_length(m) + 20);
    write_file(dir / "cut.arc", text);
    for (const char* command : {"x", "p"}) {
        SCOPED_TRACE(command);
        const RunResult run = run_jov(dir.path(), {command, "cut.arc"}, with_input(""));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("There's an extended header of size 42\n\nCan't read\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("file(s) processed"), std::string::npos) << run.err;
    }
}

// x, p and l stop after as many selected members as names were given,
// unless a name holds a wildcard. A damaged header after the members shows
// whether the run read on.
TEST(EarlyStop, NamedMembersEndTheRunUnlessAWildcardIsGiven) {
    MemberSpec bad = stored("bad.txt", "never reached\n");
    bad.checksum_offset = 1;
    const std::vector<MemberSpec> members = {stored("dup.txt", "first dup\n"), stored("other.txt", "other\n"),
                                             stored("dup.txt", "second dup\n"), bad};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::size_t processed_count;  // checked when the run completes
        std::string dup_contents;     // for x: dup.txt afterwards
    };
    const Case cases[] = {
        {{"x", "built.arc", "dup.txt"}, 0, "", 1, "first dup\n"},
        {{"x", "built.arc", "dup.txt", "other.txt"}, 0, "", 2, "first dup\n"},
        {{"x", "built.arc", "dup.tx?"}, 1, "", 0, "first dup\n"},
        {{"x", "built.arc"}, 1, "", 0, "first dup\n"},
        {{"p", "built.arc", "dup.txt"}, 0, "first dup\n", 1, ""},
        {{"p", "built.arc", "*"}, 1, "first dup\nother\nsecond dup\n", 0, ""},
        {{"l", "built.arc", "other.txt"}, 0, "", 1, ""},
        {{"l", "built.arc", "d*"}, 1, "", 0, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        ScratchDir dir;
        write_archive(dir.path(), members);
        const RunResult run = run_jov(dir.path(), c.args, with_input(""));
        EXPECT_EQ(run.status, c.status) << run.err;
        // l's listing is its standard output, with the count.
        const bool lists = c.args[0] == "l";
        if (!lists) {
            EXPECT_EQ(run.out, c.out);
        }
        if (c.status == 0) {
            EXPECT_EQ(run.err.find("Header sum error"), std::string::npos) << run.err;
            EXPECT_NE((lists ? run.out : run.err).find(processed(c.processed_count)), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find("\nHeader sum error\n"), std::string::npos) << run.err;
        }
        if (!c.dup_contents.empty()) {
            EXPECT_EQ(read_file(dir / "dup.txt"), c.dup_contents);
        }
        const bool second_dup_reached = c.status != 0;
        if (c.args[0] == "x") {
            EXPECT_EQ(run.err.find("File dup.txt already exists") != std::string::npos, second_dup_reached) << run.err;
        }
    }
}

// p flushes standard output after each member: a failure to write there
// ends the run with "Can't write".
TEST(PrintCommand, WriteFailureOnStandardOutput) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (std::size_t size : {10u, 20000u}) {
        SCOPED_TRACE(size);
        ScratchDir dir;
        write_archive(dir.path(), {stored("data.bin", random_bytes(size, 5))});
        const std::string command =
            "cd '" + dir.path().string() + "' && '" + jov_binary() + "' p built.arc >/dev/full 2>err.txt </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string err = read_file(dir / "err.txt");
        EXPECT_TRUE(ends_with_refusal(err, "Can't write", "standard output", "No space left on device")) << err;
        EXPECT_EQ(err.find("file(s) processed"), std::string::npos) << err;
    }
}

// An extended-header size below 2 leaves a body of size - 2 counted in 16
// bits: 65535 bytes for a size of 1, which this short text does not hold.
// (Read as a body of no bytes, the two zeros after it would end the chain
// and the member would extract as if it were sound.)
TEST(ExtendedHeaders, SizeOneWrapsToTheLongestBody) {
    ScratchDir dir;
    MemberSpec m = stored("wrap.txt", std::string("\0\0", 2) + "stored");
    m.original_size = 6;
    m.crc = crc16("stored");
    std::string header = header_bytes(m);
    header[header.size() - 2] = '\x01';  // next extended header: size 1
    header[1] = static_cast<char>(header[1] + 1);
    TextEncoder text;
    text.put_all(header, true);
    text.put_all(m.data);
    text.line_end();
    text.put_forced(0);
    text.line_end();
    write_file(dir / "wrap.arc", ",JOV e-mailable archive: wrap.arc\n" + text.text());
    for (const char* command : {"x", "p"}) {
        SCOPED_TRACE(command);
        const RunResult run = run_jov(dir.path(), {command, "wrap.arc"}, with_input(""));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("There's an extended header of size 1\n\nCan't read\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
