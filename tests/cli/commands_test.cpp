// Whole runs of the command line, the listing and deleting: the usage text,
// the exact listing, member selection and the early stop, the new archive
// that d writes and how it takes the old one's place, and the runs that end
// in an error, which leave the old archive as it was and no temporary file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive_builder.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

// The usage text exactly as the program must print it, kept as a golden file.
const std::string USAGE = read_file(fs::path(JOV_SOURCE_DIR) / "tests/data/golden/usage.txt");

// A row gives the name 14 columns, then a space and the size right-aligned in 10, so sizes end at
// column 25, under the last letter of "Original Size". The tests expect this heading only above at
// least one row: a listing that selects nothing goes from the title echo straight to the report.
const std::string LIST_HEAD =
    "Filename    Original Size  CRC Method\n"
    "----------- ------------- ---- ------\n";

// The title line of the fixtures differs from what d writes, which names
// the archive as typed.
const std::string OLD_TITLE = "JOV e-mailable archive: OLD.ARC";
// The title is echoed without the comma that starts its line in the archive. The tests look for it
// on standard output for l and on the error stream for d.
const std::string OLD_ECHO = "\n" + OLD_TITLE + "\n\n";

// Looks one level deep and takes bare names, directories included. Comparing the whole set, rather
// than asking for expected files, makes a leftover temporary file fail a test whatever its name
// is.
std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Four members, two of them named a.c, as a run of a leaves them.
std::vector<MemberSpec> sample_members() {
    // Tests rely on both the order and the contents. The sizes 25, 5000, 700 and 0 appear in
    // expected rows, b.h at index 1 is the one name that "*.c" does not match, and the repeated
    // a.c shows whether a command stops at the first match.
    return {
        {.name = "a.c", .data = "int main() { return 0; }\n"},
        {.name = "b.h", .data = skewed_bytes(5000, 21)},
        {.name = "a.c", .data = random_bytes(700, 22)},
        {.name = "c.c", .data = ""},
    };
}

std::string old_archive(const std::vector<MemberSpec>& members) { return build_archive(members, {.title = OLD_TITLE}); }

// What d leaves: the kept members copied one after another, no line end
// between them, under a title line that names the archive as typed.
std::string archive_after_d(const std::vector<MemberSpec>& kept, const std::string& archive_name) {
    return build_archive(kept, {.title = "JOV e-mailable archive: " + archive_name, .line_end_after_member = false});
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own scratch
// directory and sees no files of another. Within one test the directory persists, and loops that
// run d must put the archive back themselves.
class Commands : public testing::Test {
protected:
    // The check is an EXPECT because an ASSERT returns without a value and would not compile in a
    // function that returns a result. Emptiness is tested first, as one usage case passes no
    // arguments and args[0] would then read past the end.
    RunResult jov(const std::vector<std::string>& args, const RunOptions& options = {}) {
        RunResult r = run_jov(dir.path(), args, options);
        // l's listing is its output; every other command here prints nothing there.
        if (args.empty() || (args[0] != "l" && args[0] != "L")) {
            EXPECT_EQ(r.out, "") << "standard output carries only printed members";
        }
        return r;
    }
    void put(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }
    std::string get(const std::string& name) { return read_file(dir / name); }
    std::set<std::string> entries() { return entries_of(dir.path()); }

    // It is both the working directory of the runs and the base of put, get and entries, so a
    // plain name such as "arc" means the same file in an argument list and in a check.
    ScratchDir dir;
};

// ---------------------------------------------------------------- usage

TEST_F(Commands, BadCommandLinesPrintTheUsage) {
    // In turn: no arguments, a command without an archive, a word of two letters, an unknown
    // letter, an empty word, and a and d in either case without file names. An archive alone is
    // enough for l, but a and d need at least one name.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"l"}, {"xx", "arc"}, {"q", "arc"}, {"", "arc"}, {"a", "arc"}, {"A", "arc"}, {"d", "arc"}, {"D", "arc"},
    };
    // Written once before the loop, because none of these runs may touch it; a run that did would
    // fail its own round and the later ones.
    put("arc", old_archive(sample_members()));
    const std::string before = get("arc");
    for (const auto& args : cases) {
        std::string shown;
        // The quotes make an empty argument visible: the case with an empty command reads '' 'arc'
        // in the trace.
        for (const auto& a : args) shown += "'" + a + "' ";
        SCOPED_TRACE("jov " + shown);
        const RunResult r = jov(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\n" + USAGE + "\n");
        EXPECT_EQ(entries(), std::set<std::string>{"arc"});
        EXPECT_EQ(get("arc"), before);
    }
}

TEST_F(Commands, CommandLetterIsCaseInsensitive) {
    put("arc", old_archive(sample_members()));
    const RunResult lower = jov({"l", "arc"});
    const RunResult upper = jov({"L", "arc"});
    EXPECT_EQ(upper.status, 0);
    EXPECT_EQ(upper.out, lower.out);
    EXPECT_EQ(upper.err, "");
    // Equality alone would also hold for two runs that both printed nothing, so the report is
    // checked as well.
    EXPECT_TRUE(upper.out.ends_with("  4 file(s) processed.\n")) << upper.out;
}

TEST_F(Commands, MissingArchiveCannotBeOpened) {
    // The command a is left out because it makes a new archive when none exists. The member name
    // in the arguments keeps d from ending in the usage text before it tries to open anything.
    for (const char* command : {"l", "d", "x", "p", "r"}) {
        SCOPED_TRACE(command);
        const RunResult r = jov({command, "missing.arc", "a.c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nCan't open missing.arc: No such file or directory\n");
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(Commands, AddRefusesWildcardsBeforeOpeningAnything) {
    put("arc", old_archive(sample_members()));
    const std::string before = get("arc");
    for (const char* name : {"*.c", "a?c"}) {
        SCOPED_TRACE(name);
        // x.c does not exist and stands before the wildcard. If the names were opened one by one
        // as they were read, a message about x.c would come first and the exact comparison below
        // would fail.
        const RunResult r = jov({"a", "arc", "x.c", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nFilenames may not contain '*' and '?'\n");
        EXPECT_EQ(get("arc"), before);
        EXPECT_EQ(entries(), std::set<std::string>{"arc"});
    }
}

// a never replaces a file that holds something other than an archive.
TEST_F(Commands, AddRefusesAFileThatIsNotAnArchive) {
    put("notes.txt", "Dear all,\nthese are my notes.\n");
    put("x.c", "int x;\n");
    // x.c exists and can be opened, so only the contents of notes.txt can cause the refusal. An
    // empty file is treated differently: a turns it into a new archive.
    const RunResult r = jov({"a", "notes.txt", "x.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nNot an archive: notes.txt\n");
    EXPECT_EQ(get("notes.txt"), "Dear all,\nthese are my notes.\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"notes.txt", "x.c"}));
}

// ---------------------------------------------------------------- listing

TEST_F(Commands, ListsEveryMemberExactly) {
    // The crc, method and original_size given here replace what the data would yield. That works
    // because l shows what the headers say: the member with ten bytes of data is listed with
    // 4294967295, the largest 32-bit size, whose ten digits just fill the column.
    struct Case {
        const char* name;
        std::vector<MemberSpec> members;
        std::string listing;  // between the title echo and the final report
        int count;
    };
    // A name of 14 characters still fits its column. One of 15 gets a line of its own, and its
    // values follow on the next line behind 14 blanks and the separating space, so the columns
    // stay aligned.
    const Case cases[] = {
        {"no members", {}, "", 0},
        {"one member",
         {{.name = "readme.txt", .data = std::string(1234, 'r'), .crc = 0x1A2B}},
         LIST_HEAD + "readme.txt           1234 1A2B -lh0-\n",
         1},
        {"names of 14, 15 and 21 characters, packed and empty members",
         {{.name = "abcdefghijklmn", .data = "x", .crc = 0x0001},
          {.name = "abcdefghijklmno", .data = "", .crc = 0},
          {.name = "abcdefghijklmnopqrstu",
           .data = std::string(10, 'p'),
           .method = "-lh5-",
           .original_size = 4294967295u,
           .crc = 0xFFFF},
          {.name = "z", .data = std::string(100, 'z'), .method = "-lh5-", .original_size = 123456, .crc = 0xC0DE}},
         LIST_HEAD + "abcdefghijklmn          1 0001 -lh0-\n"
                     "abcdefghijklmno\n"
                     "                        0 0000 -lh0-\n"
                     "abcdefghijklmnopqrstu\n"
                     "               4294967295 FFFF -lh5-\n"
                     "z                  123456 C0DE -lh5-\n",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("t.arc", old_archive(c.members));
        // The file is t.arc but the echo says OLD.ARC: the title comes from the archive's text,
        // not from the command line.
        const RunResult r = jov({"l", "t.arc"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, OLD_ECHO + c.listing + "  " + std::to_string(c.count) + " file(s) processed.\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Commands, ListingShowsControlBytesAsQuestionMarks) {
    // Each control byte, 0x7F included, becomes one '?', so a line end inside a name cannot split
    // its row, and widths are those of the masked name. The byte 0xE9 passes through unchanged.
    // The last method is written as two literals because a hex escape takes every hex digit after
    // it and would swallow the 5.
    put("arc", old_archive({{.name = std::string("a\x01z", 3), .data = "1", .crc = 0x1111},
                            {.name = "tab\there\x7f", .data = "2", .crc = 0x2222},
                            {.name = "line\nend\r", .data = "3", .crc = 0x3333},
                            {.name = "caf\xe9", .data = "4", .crc = 0x4444},
                            {.name = "m",
                             .data = "5",
                             .method = "-l\x1b"
                                       "5-",
                             .crc = 0x5555}}));
    const RunResult r = jov({"l", "arc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, OLD_ECHO + LIST_HEAD +
                         "a?z                     1 1111 -lh0-\n"
                         "tab?here?               1 2222 -lh0-\n"
                         "line?end?               1 3333 -lh0-\n"
                         "caf\xe9                    1 4444 -lh0-\n"
                         "m                       1 5555 -l?5-\n"
                         "  5 file(s) processed.\n");
}

TEST_F(Commands, ListSelectsByNameAndStopsEarly) {
    std::vector<MemberSpec> members = sample_members();
    // The values 1000, 2000, 3000 and 4000 in hex replace the real CRCs, so a row shows which
    // member it came from; the two a.c members could not be told apart by name.
    for (std::size_t i = 0; i < members.size(); ++i) members[i].crc = static_cast<std::uint16_t>(0x1000 * (i + 1));
    put("arc", old_archive(members));
    const std::string row_a1 = "a.c                    25 1000 -lh0-\n";
    const std::string row_b = "b.h                  5000 2000 -lh0-\n";
    const std::string row_a2 = "a.c                   700 3000 -lh0-\n";
    const std::string row_c = "c.c                     0 4000 -lh0-\n";
    // When all names are plain, reading stops once each has matched: "b.h", "a.c" ends after the
    // second member, and the rows follow the archive's order, not the arguments'. One wildcard
    // turns the stop off, so "a.c" with "b.?" lists both a.c members. A name that matches nothing
    // is reported once, in order of first mention, even if typed twice.
    struct Case {
        std::vector<std::string> names;
        std::string rows;
        int count;
        std::string unmatched = "";  // reported after the listing; status 2
    };
    const Case cases[] = {
        {{}, row_a1 + row_b + row_a2 + row_c, 4},
        {{"a.c"}, row_a1, 1},  // the second a.c is not listed
        {{"b.h", "a.c"}, row_a1 + row_b, 2},
        {{"*.c"}, row_a1 + row_a2 + row_c, 3},  // a wildcard reads the whole archive
        {{"a.c", "b.?"}, row_a1 + row_b + row_a2, 3},
        {{"c.c", "c.c"}, row_c, 1},
        {{"A.C"}, "", 0, "A.C: not in archive\n"},  // names are compared as typed
        {{"nomatch"}, "", 0, "nomatch: not in archive\n"},
        {{"b.h", "x?", "nomatch", "x?"}, row_b, 1, "x?: not in archive\nnomatch: not in archive\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"l", "arc"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        SCOPED_TRACE(testing::PrintToString(c.names));
        const RunResult r = jov(args);
        EXPECT_EQ(r.status, c.unmatched.empty() ? 0 : 2);
        // The listing and its count are complete even when some names match nothing; those names
        // go to the error stream and change only the status.
        EXPECT_EQ(r.out, OLD_ECHO + (c.rows.empty() ? "" : LIST_HEAD) + c.rows + "  " + std::to_string(c.count) +
                             " file(s) processed.\n");
        EXPECT_EQ(r.err, c.unmatched);
    }
}

// After the early stop nothing more is read: a damaged header behind the
// named member does not matter.
TEST_F(Commands, EarlyStopReadsNoFurther) {
    std::vector<MemberSpec> members = sample_members();
    // The damage is in b.h, directly behind the first a.c. Naming a.c ends the run before that
    // header, while the full listing has to read it and fails with status 1.
    members[1].checksum_offset = 1;
    put("arc", old_archive(members));
    const RunResult named = jov({"l", "arc", "a.c"});
    EXPECT_EQ(named.status, 0);
    EXPECT_TRUE(named.out.ends_with("  1 file(s) processed.\n")) << named.out;
    const RunResult all = jov({"l", "arc"});
    EXPECT_EQ(all.status, 1);
    EXPECT_TRUE(all.err.ends_with("\nHeader sum error\n")) << all.err;
}

// An archive as it arrives by mail: headers and a note before the title
// line, CR LF line ends, blanks, tabs and 8-bit characters inside the code.
TEST_F(Commands, MailedArchiveStillLists) {
    const std::vector<MemberSpec> members = sample_members();
    const std::string clean = old_archive(members);
    put("clean.arc", clean);

    const std::string code = code_text_of(clean);
    std::string noisy_code;
    // The positions count characters of the clean text, so added noise does not shift the pattern.
    // The remainders by 7, 11 and 13 let the kinds of noise fall together in places: index 0 gets
    // a tab, 3 a blank, 5 two 8-bit bytes, and 38 a blank followed by two 8-bit bytes.
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '\n') {
            noisy_code += "  \r\n";
            continue;
        }
        noisy_code.push_back(code[i]);
        if (i % 7 == 3) noisy_code.push_back(' ');
        if (i % 11 == 5) noisy_code += "\xe9\xa0";
        if (i % 13 == 0) noisy_code.push_back('\t');
    }
    // Only a comma in the first column starts the title line. The indented ",not the title" checks
    // that a comma after blanks is passed over as part of the note.
    const std::string mailed =
        "From: someone@example.org\r\nSubject: the sources\r\n\r\n"
        "Hello, here they are.\r\n  ,not the title\r\n-- \r\n"
        "," +
        OLD_TITLE + "\r\n" + noisy_code;
    put("mailed.arc", mailed);

    // The clean listing starts with a line end, the title and another line end, which is
    // OLD_TITLE.size() + 2 bytes. Cutting those off leaves the part that must be identical for the
    // mailed copy.
    const RunResult want = jov({"l", "clean.arc"});
    const RunResult got = jov({"l", "mailed.arc"});
    EXPECT_EQ(got.status, 0);
    // The echo keeps the title line's carriage return; the rest is the same.
    EXPECT_EQ(got.out, "\n" + OLD_TITLE + "\r\n" + want.out.substr(OLD_TITLE.size() + 2));
    EXPECT_TRUE(got.out.ends_with("  4 file(s) processed.\n")) << got.out;

    // d reads it the same way and writes a clean archive.
    const RunResult d = jov({"d", "mailed.arc", "b.h"});
    EXPECT_EQ(d.status, 0);
    // Equality to the byte means that the mail headers, the noise and the title's carriage return
    // are all gone, and that the three kept members survived the noise intact.
    EXPECT_EQ(get("mailed.arc"), archive_after_d({members[0], members[2], members[3]}, "mailed.arc"));
}

// ---------------------------------------------------------------- deleting

TEST_F(Commands, DeleteWritesTheKeptMembersUnderTheNewTitle) {
    const std::vector<MemberSpec> m = sample_members();
    struct Case {
        std::vector<std::string> names;
        std::vector<MemberSpec> kept;
        int count;
    };
    // The count is of members deleted, not kept. Removing "a.c" takes both members of that name,
    // where l with the same name lists just the first.
    const Case cases[] = {
        {{"b.h"}, {m[0], m[2], m[3]}, 1},
        {{"a.c"}, {m[1], m[3]}, 2},  // d has no early stop
        {{"*.c"}, {m[1]}, 3},
        {{"c.c", "b.h"}, {m[0], m[2]}, 2},
        {{"*"}, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.names));
        // The previous round rewrote arc, so each case needs the full archive again.
        put("arc", old_archive(m));
        std::vector<std::string> args = {"d", "arc"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        const RunResult r = jov(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, OLD_ECHO + "Updated archive: arc\n  " + std::to_string(c.count) + " file(s) processed.\n");
        EXPECT_EQ(get("arc"), archive_after_d(c.kept, "arc"));
        EXPECT_EQ(entries(), std::set<std::string>{"arc"});
    }
    // This looks at what the last case left, so "*" has to stay last in the table. Deleting every
    // member keeps the file, with its title and the code of an archive that has no members.
    EXPECT_EQ(get("arc"), ",JOV e-mailable archive: arc\n!$\n");
}

TEST_F(Commands, DeleteOfNoMatchLeavesTheArchiveAlone) {
    put("arc", old_archive(sample_members()));
    const std::string before = get("arc");
    // A name that is absent, one that differs only in case, and a wildcard without a match. The
    // status is 2 rather than 1: the archive was read to its end, but a request was not met.
    for (const char* name : {"nomatch", "A.C", "*.txt"}) {
        SCOPED_TRACE(name);
        const RunResult r = jov({"d", "arc", name});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, OLD_ECHO + name + ": not in archive\n  0 file(s) processed.\n");
        EXPECT_EQ(get("arc"), before);
        EXPECT_EQ(entries(), std::set<std::string>{"arc"});
    }
}

TEST_F(Commands, DeleteKeepsThePermissionBits) {
    // The new archive is a different file renamed into place, so the old mode has to be carried
    // over. None of these modes is 0644, which a new file gets under the common umask 022, so
    // forgetting to do it would show. The trace prints the mode in decimal, 0640 as 416.
    for (mode_t mode : {0600, 0640, 0604, 0751}) {
        SCOPED_TRACE(mode);
        put("arc", old_archive(sample_members()));
        ASSERT_EQ(chmod((dir / "arc").c_str(), mode), 0);
        ASSERT_EQ(jov({"d", "arc", "b.h"}).status, 0);
        struct stat st;
        ASSERT_EQ(stat((dir / "arc").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// The new archive is made beside the old one and renamed into its place.
TEST_F(Commands, DeleteInAnotherDirectory) {
    fs::create_directory(dir / "sub");
    const std::vector<MemberSpec> m = sample_members();
    put("sub/arc", old_archive(m));
    const RunResult r = jov({"d", "sub/arc", "a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, OLD_ECHO + "Updated archive: sub/arc\n  2 file(s) processed.\n");
    // The title carries the archive's base name only.
    EXPECT_EQ(get("sub/arc"), archive_after_d({m[1], m[3]}, "arc"));
    // Both directories are checked, so a temporary file left in the working directory or beside
    // the archive would be noticed.
    EXPECT_EQ(entries(), std::set<std::string>{"sub"});
    EXPECT_EQ(entries_of(dir / "sub"), std::set<std::string>{"arc"});
}

// ---------------------------------------------------------------- adding
// Empty files are stored whatever the coder does, so the archives these
// runs write are known to the byte.

const MemberSpec EMPTY_E{.name = "e.c", .data = ""};

mode_t current_umask() {
    // The mask can be read only by setting it, so it is set to 0 and put back at once. Between the
    // two calls the whole process runs without a mask.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST_F(Commands, AddToMissingArchiveMakesANewOne) {
    put("e.c", "");
    const RunResult r = jov({"a", "new.arc", "e.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.ends_with("\nNew archive: new.arc\n  1 file(s) processed.\n")) << r.err;
    EXPECT_EQ(get("new.arc"), build_archive({EMPTY_E}, {.title = "JOV e-mailable archive: new.arc"}));
    struct stat st;
    ASSERT_EQ(stat((dir / "new.arc").c_str(), &st), 0);
    // A new archive has no earlier mode to keep and gets that of an ordinary new file: with umask
    // 022, 0666 becomes 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~current_umask());
    EXPECT_EQ(entries(), (std::set<std::string>{"e.c", "new.arc"}));
}

TEST_F(Commands, AddToEmptyFileMakesANewArchive) {
    put("e.c", "");
    put("empty.arc", "");
    const RunResult r = jov({"a", "empty.arc", "e.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get("empty.arc"), build_archive({EMPTY_E}, {.title = "JOV e-mailable archive: empty.arc"}));
}

TEST_F(Commands, AddOfNoOpenableFileChangesNothing) {
    put("arc", old_archive(sample_members()));
    const std::string before = get("arc");
    // The first round has an archive that must stay as it is, the second has none, and none may
    // appear: nothing is written until a file has really been added.
    for (const char* archive : {"arc", "new.arc"}) {
        SCOPED_TRACE(archive);
        const RunResult r = jov({"a", archive, "missing.c", "gone.h"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(
            r.err.ends_with("Can't open missing.c: No such file or directory\n"
                            "Can't open gone.h: No such file or directory\n  0 file(s) processed.\n"))
            << r.err;
        EXPECT_EQ(get("arc"), before);
        EXPECT_EQ(entries(), std::set<std::string>{"arc"});
    }
}

// Added files come first; old members of the same name, compared as typed,
// are dropped; the others are copied unchanged. A named file that could not
// be added drops nothing and makes the status 2.
TEST_F(Commands, AddReplacesMembersOfTheSameNameAsTyped) {
    std::vector<MemberSpec> old = sample_members();
    // This old e.c has contents while the file on disk is empty, so the byte comparison below can
    // tell a replaced member from a kept one.
    old[3] = {.name = "e.c", .data = "old contents"};
    put("arc", old_archive(old));
    ASSERT_EQ(chmod((dir / "arc").c_str(), 0640), 0);
    put("e.c", "");
    put("E.C", "");
    put("a.c", "");
    fs::remove(dir / "a.c");  // named but missing: the old a.c members stay

    // e.c is typed twice but added once, which together with E.C makes the 2 files of the report.
    // The missing a.c accounts for the status and must not cost the archive its two old a.c
    // members.
    const RunResult r = jov({"a", "arc", "e.c", "E.C", "e.c", "a.c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(
        r.err.ends_with("Can't open a.c: No such file or directory\nUpdated archive: arc\n  2 file(s) processed.\n"))
        << r.err;
    const MemberSpec upper{.name = "E.C", .data = ""};
    // The new members come in the order typed, then the old a.c, b.h and a.c in their old order,
    // and one zero byte closes the stream. The old e.c is gone.
    EXPECT_EQ(archive_byte_stream(get("arc")), member_bytes(EMPTY_E) + member_bytes(upper) + member_bytes(old[0]) +
                                                   member_bytes(old[1]) + member_bytes(old[2]) + std::string(1, '\0'));
    struct stat st;
    ASSERT_EQ(stat((dir / "arc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ---------------------------------------------------------------- failures

TEST_F(Commands, DamagedHeaderLeavesTheOldArchive) {
    std::vector<MemberSpec> members = sample_members();
    // The damaged header lies behind the b.h that is to be deleted. As d has no early stop, it
    // must get there, and by then it has already read members to keep and to drop.
    members[2].checksum_offset = -1;
    put("arc", old_archive(members));
    const std::string before = get("arc");
    const RunResult d = jov({"d", "arc", "b.h"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, OLD_ECHO + "\nHeader sum error\n");
    EXPECT_EQ(get("arc"), before);
    EXPECT_EQ(entries(), std::set<std::string>{"arc"});

    // The checksum is made right again so that the run reaches the next fault, a header that
    // claims a name of 200 bytes for the three of "a.c".
    members[2].checksum_offset = 0;
    members[2].name_length = 200;
    put("arc", old_archive(members));
    const RunResult bad = jov({"d", "arc", "b.h"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, OLD_ECHO + "\nBad header\n");
    EXPECT_EQ(entries(), std::set<std::string>{"arc"});
}

TEST_F(Commands, FailedWriteLeavesTheOldArchive) {
    const std::vector<MemberSpec> members = {
        {.name = "one", .data = random_bytes(30000, 31)},
        {.name = "two", .data = random_bytes(30000, 32)},
        {.name = "three", .data = random_bytes(30000, 33)},
    };
    put("arc", old_archive(members));
    const std::string before = get("arc");
    // Deleting "one" leaves 60000 bytes of member data to write, three times the limit set below.
    // Were the archive smaller than the limit, the write would succeed and the test would show
    // nothing.
    ASSERT_GT(before.size(), 60000u);
    RunOptions limited;
    limited.file_size_limit = 20000;
    const RunResult r = jov({"d", "arc", "one"}, limited);
    EXPECT_EQ(r.status, 1);
    // The temporary archive, which the limit stopped.
    EXPECT_TRUE(r.err.starts_with(OLD_ECHO + "\nCan't write jov")) << r.err;
    // Only the start "jov" and the ending ".tmp" of the temporary name are compared, since the
    // part between is not fixed. The text is the system's message for EFBIG: the run met the
    // failed write as an error and ended by itself.
    EXPECT_TRUE(r.err.ends_with(".tmp: File too large\n")) << r.err;
    EXPECT_EQ(get("arc"), before);
    EXPECT_EQ(entries(), std::set<std::string>{"arc"});
}

// Whatever the file named as the archive holds, l and d end with status 0
// or 1, never by a signal or the time limit; d leaves no temporary file, and
// when it fails, the file as it was.
TEST_F(Commands, BadInputEndsCleanly) {
    const std::string good = old_archive(sample_members());
    struct Case {
        std::string name;
        std::string text;
    };
    std::vector<Case> cases = {
        {"empty file", ""},
        {"no title line", "just some text\nwithout a title\n"},
        {"title line only", "," + OLD_TITLE + "\n"},
        {"title without line end", ","},
    };
    // The cuts fall right after the title line, eight characters into the code, at a third, at
    // half, and four characters before the end, so reading breaks off at different stages.
    for (std::size_t cut :
         {good.find('\n') + 1, good.find('\n') + 9, good.size() / 3, good.size() / 2, good.size() - 4}) {
        cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    }
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        std::string printable = random_bytes(3000, seed);
        // Maps each byte into '!' to '~', codes 33 to 126: 200 % 94 is 12, which gives 45, a '-'.
        // Without the cast to unsigned char, a negative char would leave a negative remainder and
        // land outside that range.
        for (char& ch : printable) ch = static_cast<char>('!' + static_cast<unsigned char>(ch) % 94);
        cases.push_back({"printable noise " + std::to_string(seed), "," + OLD_TITLE + "\n" + printable});
        // Adding 100 keeps these seeds, 101 to 106, apart from the 1 to 6 used for the printable
        // noise.
        cases.push_back({"bytes " + std::to_string(seed), random_bytes(2000, seed + 100)});
    }
    RunOptions quick;
    // A run that loops forever on bad input then fails its case instead of holding up the whole
    // suite.
    quick.timeout_seconds = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"l", "arc"}, {"d", "arc", "a.c"}, {"d", "arc", "*"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            // Put back before each command, since a d that succeeds on this input rewrites the
            // file.
            put("arc", c.text);
            const RunResult r = jov(args, quick);
            // Status 2 is accepted because d may read such a file to its end and find no member of
            // the given name.
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << "status " << r.status << "\n" << r.err;
            if (r.status != 1) {
                const std::string& report = args[0] == "l" ? r.out : r.err;
                EXPECT_TRUE(report.ends_with(" file(s) processed.\n")) << report;
            } else {
                EXPECT_EQ(get("arc"), c.text);
            }
            // Checked after success and failure alike, as either way the temporary file must be
            // gone.
            EXPECT_EQ(entries(), std::set<std::string>{"arc"});
        }
    }
}

TEST_F(Commands, DirectoryAsArchive) {
    fs::create_directory(dir / "folder");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"l", "folder"}, {"d", "folder", "x"}, {"x", "folder"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = jov(args);
        // Opening a directory for reading can succeed on POSIX systems while reading from it
        // fails, so the test does not fix where the run notices. It asks for an orderly end and a
        // directory that is still there, still empty and without new neighbours.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
        EXPECT_TRUE(fs::is_directory(dir / "folder"));
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_EQ(entries(), std::set<std::string>{"folder"});
    }
}

}  // namespace
