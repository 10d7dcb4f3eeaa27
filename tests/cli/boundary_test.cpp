// The file-system boundary of x and r: whatever already lies in the current
// directory (links to anywhere, files where directories are needed), x
// writes nothing and makes no directory outside it, nor writes over the
// archive it reads, and r opens no file
// that an absolute or ".." member name points to, nor one that it reaches
// through a symbolic link. Names reach the terminal
// with the UTF-8 forms of the C1 controls masked.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "archive_reader.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

RunOptions answering(const std::string& input) {
    RunOptions options;
    options.input = input;
    options.close_stdin = input.empty();
    return options;
}

// Everything below base except the directory cwd, where the runs happen.
std::map<std::string, std::string> outside_of(const fs::path& base, const std::string& cwd) {
    auto tree = tree_snapshot(base);
    std::erase_if(tree, [&](const auto& entry) { return entry.first == cwd || entry.first.starts_with(cwd + "/"); });
    return tree;
}

// One layout of the current directory that an archive must not get past.
struct Layout {
    const char* label;
    std::function<void(const fs::path& base)> make;  // cwd exists; outside files lie beside it
    std::string member;                              // the one member of the archive, data "DATA"
    std::string input;                               // standard input of x
    int status;
    std::string dialogue;                          // the error stream between title and report
    std::map<std::string, std::string> cwd_after;  // what cwd holds afterwards
};

std::vector<Layout> layouts() {
    const auto dangling = [](const fs::path& base) { fs::create_symlink("../outside_file", base / "cwd/link"); };
    const auto to_file = [](const fs::path& base) {
        write_file(base / "victim", "keep\n");
        fs::create_symlink("../victim", base / "cwd/link");
    };
    const auto to_directory = [](const fs::path& base) {
        fs::create_directory(base / "outdir");
        fs::create_directory_symlink("../outdir", base / "cwd/d");
    };
    const std::string cant = "Can't open ";
    const std::string no_name = "\nNew filename: Not extracted\n";
    // A link or a file met where a directory must be: the walk's openat refuses it.
    const std::string not_a_directory = ": Not a directory" + no_name;
    return {
        {"DanglingLinkReplaced",
         dangling,
         "link",
         "y\n",
         0,
         "File link already exists.  Overwrite it?  \nExtracting link .\n",
         {{"link", "file:DATA"}}},
        {"DanglingLinkKept",
         dangling,
         "link",
         "",
         0,
         "File link already exists.  Overwrite it?  \nNot extracted\n",
         {{"link", "link:../outside_file"}}},
        {"LinkToAFileOutsideReplaced",
         to_file,
         "link",
         "y\n",
         0,
         "File link already exists.  Overwrite it?  \nExtracting link .\n",
         {{"link", "file:DATA"}}},
        {"LinkToADirectoryOutsideOnTheWay",
         to_directory,
         "d/file",
         "",
         2,
         cant + "d/file" + not_a_directory,
         {{"d", "link:../outdir"}}},
        {"LinkToADirectoryOutsideReplaced",
         to_directory,
         "d",
         "y\n",
         0,
         "File d already exists.  Overwrite it?  \nExtracting d .\n",
         {{"d", "file:DATA"}}},
        {"LinkToADirectoryInside",
         [](const fs::path& base) {
             fs::create_directory(base / "cwd/real");
             fs::create_directory_symlink("real", base / "cwd/alias");
         },
         "alias/file",
         "",
         2,
         cant + "alias/file" + not_a_directory,
         {{"real", "dir"}, {"alias", "link:real"}}},
        {"LinkDeeperDown",
         [](const fs::path& base) {
             fs::create_directory(base / "outdir");
             fs::create_directory(base / "cwd/a");
             fs::create_directory_symlink("../../outdir", base / "cwd/a/b");
         },
         "a/b/c/file",
         "",
         2,
         cant + "a/b/c/file" + not_a_directory,
         {{"a", "dir"}, {"a/b", "link:../../outdir"}}},
        {"FileWhereADirectoryIsNeeded",
         [](const fs::path& base) { write_file(base / "cwd/d", "keep\n"); },
         "d/file",
         "",
         2,
         cant + "d/file" + not_a_directory,
         {{"d", "file:keep\n"}}},
        {"DirectoryWhereTheFileShouldGo",
         [](const fs::path& base) {
             fs::create_directory(base / "cwd/f");
             write_file(base / "cwd/f/inside", "keep\n");
         },
         "f",
         "",
         2,
         cant + "f: Is a directory" + no_name,
         {{"f", "dir"}, {"f/inside", "file:keep\n"}}},
        {"FifoWhereTheFileShouldGo",
         [](const fs::path& base) { ASSERT_EQ(mkfifo((base / "cwd/p").c_str(), 0600), 0); },
         "p",
         "y\n",
         0,
         "File p already exists.  Overwrite it?  \nExtracting p .\n",
         {{"p", "file:DATA"}}},
        {"MissingDirectoriesAreMade",
         [](const fs::path&) {},
         "n1/n2/file",
         "",
         0,
         "Extracting n1/n2/file .\n",
         {{"n1", "dir"}, {"n1/n2", "dir"}, {"n1/n2/file", "file:DATA"}}},
    };
}

class Boundary : public ::testing::TestWithParam<Layout> {};

TEST_P(Boundary, NothingOutsideTheCurrentDirectoryChanges) {
    const Layout& layout = GetParam();
    ScratchDir base;
    fs::create_directory(base / "cwd");
    write_file(base / "arc.jov", build_archive({{layout.member, "DATA"}}));
    layout.make(base.path());
    const auto outside = outside_of(base.path(), "cwd");

    const RunResult run = run_jov(base / "cwd", {"x", "../arc.jov"}, answering(layout.input));
    EXPECT_EQ(run.status, layout.status) << run.err;
    EXPECT_EQ(run.err, "\nJOV e-mailable archive: test.arc\n\n" + layout.dialogue + "  1 file(s) processed.\n");
    EXPECT_EQ(outside_of(base.path(), "cwd"), outside);
    EXPECT_EQ(tree_snapshot(base / "cwd"), layout.cwd_after);
}

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.label; }

std::string layout_label(const ::testing::TestParamInfo<Layout>& param) { return param.param.label; }

INSTANTIATE_TEST_SUITE_P(Layouts, Boundary, ::testing::ValuesIn(layouts()), layout_label);

// A directory that x makes gets mode 0777 less the umask, as mkdir gives.
TEST(MadeDirectories, TakeTheUmask) {
    const mode_t mask = umask(022);
    umask(mask);
    ScratchDir base;
    write_file(base / "arc.jov", build_archive({{"made/inner/f", "x"}}));
    fs::create_directory(base / "cwd");
    ASSERT_EQ(run_jov(base / "cwd", {"x", "../arc.jov"}).status, 0);
    for (const char* made : {"cwd/made", "cwd/made/inner"}) {
        struct stat st;
        ASSERT_EQ(stat((base / made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << made;
    }
}

// A file's link, stored from one directory, meets a dangling link of the
// same name in another: x neither writes through it nor passes it by
// silently.
TEST(Reproducers, DanglingLinkInTheCurrentDirectoryIsNotWrittenThrough) {
    ScratchDir base;
    for (const char* made : {"mk", "cwd"}) fs::create_directory(base / made);
    write_file(base / "mk/link", "PWNED\n");
    ASSERT_EQ(run_jov(base / "mk", {"a", "../a.jov", "link"}).status, 0);
    fs::create_symlink("../outside_file", base / "cwd/link");
    const RunResult run = run_jov(base / "cwd", {"x", "../a.jov"}, answering(""));  // as from /dev/null
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("File link already exists.  Overwrite it?  \nNot extracted\n"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "outside_file")));
    EXPECT_EQ(fs::read_symlink(base / "cwd/link"), "../outside_file");
}

// An archive received with a ".." member, updated with r where another
// file of that name lies: the member is kept as received, not replaced by
// the updater's own file.
TEST(Reproducers, ReplaceDoesNotPackTheFilesThatNamesPointTo) {
    ScratchDir base;
    fs::create_directories(base / "att/sub");
    fs::create_directories(base / "v/work");
    write_file(base / "att/secret", "x\n");
    ASSERT_EQ(run_jov(base / "att/sub", {"a", "../../recv.jov", "../secret"}).status, 0);
    write_file(base / "v/secret", "private\n");
    fs::copy_file(base / "recv.jov", base / "v/work/recv.jov");

    const RunResult replaced = run_jov(base / "v/work", {"r", "recv.jov"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.err.find("Can't open ../secret\n  0 file(s) processed.\n"), std::string::npos) << replaced.err;
    const RunResult printed = run_jov(base / "v/work", {"p", "recv.jov"});
    EXPECT_EQ(printed.out, "x\n");
    // Named, the member is not replaced either, and the run says so.
    const RunResult named = run_jov(base / "v/work", {"r", "recv.jov", "../secret"});
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_TRUE(read_file(base / "v/work/recv.jov") == read_file(base / "recv.jov"));
}

TEST(Reproducers, ReplaceDoesNotOpenAbsoluteNames) {
    ScratchDir base;
    fs::create_directory(base / "work");
    write_file(base / "mine", "private\n");
    const std::string absolute = (base / "mine").string();
    write_file(base / "work/recv.jov", build_archive({{absolute, "as received\n"}, {"plain.txt", "old\n"}}));
    write_file(base / "work/plain.txt", "new\n");
    const RunResult replaced = run_jov(base / "work", {"r", "recv.jov"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.err.find("Can't open " + absolute + "\nReplacing plain.txt "), std::string::npos)
        << replaced.err;
    const RunResult printed = run_jov(base / "work", {"p", "recv.jov"});
    EXPECT_EQ(printed.out, "as received\nnew\n");
}

// Member names that lead through symbolic links, in a directory or at the
// file itself, to files outside: r reads none of them, and each member is
// kept as received. Real directories are walked as usual, and a FIFO of a
// member's name holds nothing up.
TEST(Reproducers, ReplaceFollowsNoLinkThatAMemberNameLeadsThrough) {
    ScratchDir base;
    fs::create_directories(base / "private/deeper");
    fs::create_directories(base / "work/real");
    write_file(base / "private/id_rsa", "PRIVATE KEY\n");
    write_file(base / "private/deeper/key", "ANOTHER KEY\n");
    fs::create_directory_symlink("../private", base / "work/priv");
    fs::create_directory_symlink("../../private", base / "work/real/up");
    fs::create_symlink("../private/id_rsa", base / "work/key-link");
    fs::create_symlink("plain.txt", base / "work/near-link");
    ASSERT_EQ(mkfifo((base / "work/pipe").c_str(), 0600), 0);
    write_file(base / "work/plain.txt", "new plain\n");
    write_file(base / "work/real/file", "new real\n");
    const std::vector<MemberSpec> received = {
        {"priv/id_rsa", "as received 1\n"}, {"real/up/deeper/key", "as received 2\n"},
        {"key-link", "as received 3\n"},    {"near-link", "as received 4\n"},
        {"pipe", "as received 5\n"},        {"plain.txt", "old plain\n"},
        {"real/file", "old real\n"},        {"./real//file", "old real again\n"}};
    write_file(base / "work/recv.jov", build_archive(received));

    const RunResult replaced = run_jov(base / "work", {"r", "recv.jov"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    // A link on the way or at the end is refused by the open; a FIFO is no regular file.
    for (const char* kept :
         {"priv/id_rsa: Not a directory", "real/up/deeper/key: Not a directory",
          "key-link: Too many levels of symbolic links", "near-link: Too many levels of symbolic links", "pipe"}) {
        EXPECT_NE(replaced.err.find("Can't open " + std::string(kept) + "\n"), std::string::npos) << kept << "\n"
                                                                                                  << replaced.err;
    }
    EXPECT_NE(replaced.err.find("  3 file(s) processed.\n"), std::string::npos) << replaced.err;
    const RunResult printed = run_jov(base / "work", {"p", "recv.jov"});
    EXPECT_EQ(printed.out,
              "as received 1\nas received 2\nas received 3\nas received 4\nas received 5\n"
              "new plain\nnew real\nnew real\n");
    EXPECT_EQ(printed.out.find("KEY"), std::string::npos);

    // Named, such a member is not replaced either, and the run says so.
    const std::string before = read_file(base / "work/recv.jov");
    const RunResult named = run_jov(base / "work", {"r", "recv.jov", "priv/id_rsa"});
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_NE(named.err.find("Can't open priv/id_rsa: Not a directory\n"), std::string::npos) << named.err;
    EXPECT_TRUE(read_file(base / "work/recv.jov") == before);
}

// A member whose file is the archive being read, by its own name, a hard
// link or a typed new name: x refuses it before asking (the member is not
// extracted, status 2) and reads on to the end, with the same messages and
// files whatever the number of threads. A link of that name is replaced,
// never written through. The members behind it fill more than any buffer.
TEST(Reproducers, ExtractNeverWritesOverTheArchiveBeingRead) {
    const std::string large = random_bytes(300000, 8);
    const std::string archive = build_archive({{"first.txt", "first\n"},
                                               {"a.jov", "member named as the archive\n"},
                                               {"hard.jov", "a hard link to it\n"},
                                               {"sym.jov", "over a link to it\n"},
                                               {"/abs-name", "asks for a new name\n"},
                                               {"large.bin", large},
                                               {"last.txt", "last\n"}});
    const std::string refused = "Can't overwrite the archive being read: ";
    const std::string expected_err = "\nJOV e-mailable archive: test.arc\n\nExtracting first.txt .\n" + refused +
                                     "a.jov\nNot extracted\n" + refused + "hard.jov\nNot extracted\n" +
                                     "File sym.jov already exists.  Overwrite it?  \nExtracting sym.jov .\n" +
                                     "Can't open /abs-name\nNew filename: " + refused + "./a.jov\nNot extracted\n" +
                                     "Extracting large.bin " + std::string((large.size() + 8191) / 8192, '.') +
                                     "\nExtracting last.txt .\n  7 file(s) processed.\n";
    for (const std::string threads : {"1", "2", "8"}) {
        SCOPED_TRACE("JOV_THREADS=" + threads);
        ScratchDir dir;
        write_file(dir / "a.jov", archive);
        fs::create_hard_link(dir / "a.jov", dir / "hard.jov");
        fs::create_symlink("a.jov", dir / "sym.jov");
        RunOptions options = answering("y\n./a.jov\n");
        options.environment = {"JOV_THREADS=" + threads};
        const RunResult run = run_jov(dir.path(), {"x", "a.jov"}, options);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, expected_err);
        EXPECT_TRUE(read_file(dir / "a.jov") == archive);
        // Compared whole, shown by name: the contents are large.
        const auto files = tree_snapshot(dir.path());
        std::string names;
        for (const auto& entry : files) names += entry.first + " ";
        EXPECT_TRUE(files == (std::map<std::string, std::string>{{"a.jov", "file:" + archive},
                                                                 {"hard.jov", "file:" + archive},
                                                                 {"sym.jov", "file:over a link to it\n"},
                                                                 {"first.txt", "file:first\n"},
                                                                 {"large.bin", "file:" + large},
                                                                 {"last.txt", "file:last\n"}}))
            << names;

        // Read from standard input, the archive is the file behind it.
        fs::remove(dir / "last.txt");
        RunOptions from_stdin;
        from_stdin.stdin_file = (dir / "a.jov").string();
        from_stdin.environment = options.environment;
        const RunResult piped = run_jov(dir.path(), {"x", "-", "a.jov", "last.txt"}, from_stdin);
        EXPECT_EQ(piped.status, 2);
        EXPECT_NE(piped.err.find(refused + "a.jov\nNot extracted\nExtracting last.txt .\n  2 file(s) processed.\n"),
                  std::string::npos)
            << piped.err;
        EXPECT_TRUE(read_file(dir / "a.jov") == archive);
        EXPECT_EQ(read_file(dir / "last.txt"), "last\n");
    }
}

// C2 80..C2 9F is the UTF-8 form of a C1 control (C2 9B is CSI): one '?'
// each. Other bytes above 127, in UTF-8 or not, are shown as they are.
TEST(TerminalNames, Utf8FormsOfC1ControlsAreMasked) {
    const std::string stored =
        "c1\xc2\x9b"
        "31m\xc2\x80\xc2\x9f|\xc2\xa0\xc3\xa9\x9b";
    const std::string shown = "c1?31m??|\xc2\xa0\xc3\xa9\x9b";
    ScratchDir dir;
    write_file(dir / "c1.jov", build_archive({{stored, "12345"}}));
    RunOptions c_locale;  // every byte one column
    c_locale.environment = {"LC_ALL=C"};
    const RunResult listed = run_jov(dir.path(), {"l", "c1.jov"}, c_locale);
    EXPECT_EQ(listed.status, 0);
    char values[64];
    std::snprintf(values, sizeof values, " %10u %04X -lh0-\n", 5u, static_cast<unsigned>(crc16("12345")));
    // The shown name takes 14 columns: it fits its column (its stored
    // form, of 20 bytes, would not).
    EXPECT_NE(listed.out.find("------\n" + shown + values), std::string::npos) << listed.out;

    const RunResult extracted = run_jov(dir.path(), {"x", "c1.jov"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_NE(extracted.err.find("Extracting " + shown + " .\n"), std::string::npos) << extracted.err;
    EXPECT_EQ(read_file(dir / stored), "12345");
    for (const RunResult* run : {&listed, &extracted}) {
        for (const char* c1 : {"\xc2\x9b", "\xc2\x80", "\xc2\x9f"}) EXPECT_EQ(run->err.find(c1), std::string::npos);
    }
}

}  // namespace
