// Whole runs with the command line's options: where they may stand and what
// ends them; -C's directory for x, a and r, with names that try to leave
// it; x's overwrite policy (-f, -k, the prompt read by lines); and -q's
// silence.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

const std::string USAGE = read_file(fs::path(JOV_SOURCE_DIR) / "tests/data/golden/usage.txt");

std::string title_echo(const std::string& archive) { return "\nJOV e-mailable archive: " + archive + "\n\n"; }
std::string processed(int n) { return "  " + std::to_string(n) + " file(s) processed.\n"; }

RunOptions answering(const std::string& input) {
    RunOptions options;
    options.input = input;
    options.close_stdin = input.empty();
    return options;
}

RunOptions on_threads(const std::string& threads, const std::string& input = "") {
    RunOptions options = answering(input);
    options.environment = {"JOV_THREADS=" + threads};
    return options;
}

MemberSpec stored(const std::string& name, const std::string& data) {
    MemberSpec m;
    m.name = name;
    m.data = data;
    return m;
}

// Two members, one of them below a directory, as an archive "arc.jov".
void write_sample_archive(const fs::path& dir) {
    write_file(dir / "arc.jov", build_archive({stored("a.txt", "member a\n"), stored("d/b.txt", "member b\n")},
                                              {.title = "JOV e-mailable archive: arc.jov"}));
}

// ---------------------------------------------------------------- where options stand

// The command line as a trace shows it.
std::string shown_line(const std::vector<std::string>& args) {
    std::string shown = "jov";
    for (const auto& a : args) shown += " " + a;
    return shown;
}

// Every way of writing -C, before or after the command letter, alone or
// among other options, extracts into the directory; after "--" nothing is
// an option.
TEST(OptionPlaces, DirectoryBeforeOrAfterTheCommandLetter) {
    struct Case {
        std::vector<std::string> args;
        bool quiet;
        bool into_out;  // else into the current directory
    };
    const Case cases[] = {
        {{"x", "-C", "out", "arc.jov"}, false, true},       {{"-C", "out", "x", "arc.jov"}, false, true},
        {{"x", "--directory=out", "arc.jov"}, false, true}, {{"x", "--directory", "out", "arc.jov"}, false, true},
        {{"-Cout", "x", "arc.jov"}, false, true},           {{"-q", "x", "-C", "out", "arc.jov"}, true, true},
        {{"x", "-qC", "out", "--", "arc.jov"}, true, true}, {{"-q", "--", "x", "arc.jov"}, true, false},
        {{"x", "--quiet", "arc.jov"}, true, false},         {{"--dir=out", "--qui", "x", "arc.jov"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown_line(c.args));
        ScratchDir dir;
        write_sample_archive(dir.path());
        fs::create_directory(dir / "out");
        const RunResult run = run_jov(dir.path(), c.args, answering(""));
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string member_lines = c.quiet ? "" : "Extracting a.txt .\nExtracting d/b.txt .\n";
        EXPECT_EQ(run.err, title_echo("arc.jov") + member_lines + processed(2));
        const fs::path target = c.into_out ? dir / "out" : dir.path();
        EXPECT_EQ(read_file(target / "a.txt"), "member a\n");
        EXPECT_EQ(read_file(target / "d/b.txt"), "member b\n");
    }
}

// A command line with a bad option, a missing value or options that do
// not go together prints the usage on standard error, ends with status 1
// and touches nothing.
TEST(OptionPlaces, BadOptionsPrintTheUsage) {
    const std::vector<std::vector<std::string>> lines = {
        {"--bogus", "x", "arc.jov"},
        {"x", "-z", "arc.jov"},
        {"x", "-C"},
        {"x", "-f", "-k", "arc.jov"},
        {"x", "--force", "--keep", "arc.jov"},
        {"-k", "x", "-f", "arc.jov"},
        {"x", "-fk", "arc.jov"},
        {"l", "-f", "arc.jov"},
        {"t", "-C", "out", "arc.jov"},
        {"p", "-k", "arc.jov"},
        {"d", "-C", "out", "arc.jov", "a.txt"},
        {"x", "--json", "arc.jov"},
        {"x", "--quiet=yes", "arc.jov"},
        {"x", "--json=1", "arc.jov"},
        {"a", "-f", "new.jov", "a.txt"},
        {"-q"},
        {"-C", "out"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(shown_line(args));
        ScratchDir dir;
        write_sample_archive(dir.path());
        write_file(dir / "a.txt", "on disk\n");
        fs::create_directory(dir / "out");
        const auto before = tree_snapshot(dir.path());
        const RunResult run = run_jov(dir.path(), args, answering("y\n"));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "\n" + USAGE + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(tree_snapshot(dir.path()), before);
    }
}

// From the archive on every word is a name, and "--" ends the options
// before the archive: a name or an archive may begin with '-'.
TEST(OptionPlaces, WordsFromTheArchiveOnAreNames) {
    ScratchDir dir;
    write_sample_archive(dir.path());
    fs::copy_file(dir / "arc.jov", dir / "-q.jov");
    const RunResult names = run_jov(dir.path(), {"x", "arc.jov", "-q", "--force", "a.txt"}, answering(""));
    EXPECT_EQ(names.status, 2) << names.err;
    EXPECT_EQ(names.err, title_echo("arc.jov") + "Extracting a.txt .\n" +
                             "-q: not in archive\n--force: not in archive\n" + processed(1));
    const RunResult dashed = run_jov(dir.path(), {"t", "--", "-q.jov"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(dashed.err, title_echo("arc.jov") + "Testing a.txt . OK\nTesting d/b.txt . OK\n" + processed(2));
    const RunResult after_end = run_jov(dir.path(), {"--", "t", "-q", "arc.jov"});
    EXPECT_EQ(after_end.status, 1);
    EXPECT_EQ(after_end.err.find("Can't open -q"), 1u) << after_end.err;
}

// ---------------------------------------------------------------- -C

// Names that try to leave the directory of -C, and a link planted in it,
// reach nothing outside: each is refused as it is without -C (asked for a
// new name, declined at the end of input), the rest is extracted below
// the directory, and neither the current directory nor what lies beside
// the target changes. A link where a file goes is replaced, never written
// through, with -f as after a 'y'.
TEST(DirectoryOption, ExtractionStaysInsideTheDirectory) {
    for (const std::string threads : {"1", "8"}) {
        SCOPED_TRACE("JOV_THREADS=" + threads);
        ScratchDir base;
        const fs::path outside = base / "outside";
        fs::create_directories(outside);
        write_file(outside / "target", "outside file\n");
        fs::create_directories(base / "cwd");
        fs::create_directories(base / "dest");
        fs::create_directory_symlink(outside, base / "dest/linkdir");
        fs::create_symlink(outside / "target", base / "dest/linkfile");
        write_file(base / "cwd/arc.jov",
                   build_archive({stored("../escaped", "climbed\n"), stored((outside / "abs").string(), "absolute\n"),
                                  stored("sub/../../up", "climbed twice\n"), stored("linkdir/through", "via link\n"),
                                  stored("linkfile", "replaces the link\n"), stored("ok/inside", "inside\n")},
                                 {.title = "JOV e-mailable archive: arc.jov"}));
        const auto outside_before = tree_snapshot(outside);
        const RunResult run = run_jov(base / "cwd", {"x", "-f", "-C", "../dest", "arc.jov"}, on_threads(threads));
        EXPECT_EQ(run.status, 2) << run.err;  // members asked for that could not be written
        const std::string refused = "\nNew filename: Not extracted\n";
        EXPECT_EQ(run.err, title_echo("arc.jov") + "Can't open ../escaped" + refused + "Can't open " +
                               (outside / "abs").string() + refused + "Can't open sub/../../up" + refused +
                               "Can't open linkdir/through: Not a directory" + refused + "Extracting linkfile .\n" +
                               "Extracting ok/inside .\n" + processed(6));
        EXPECT_EQ(tree_snapshot(outside), outside_before);
        EXPECT_EQ(entry_names(base / "cwd"), std::set<std::string>{"arc.jov"});
        EXPECT_EQ(entry_names(base.path()), (std::set<std::string>{"cwd", "dest", "outside"}));
        const auto dest = tree_snapshot(base / "dest");
        EXPECT_EQ(dest.at("linkfile"), "file:replaces the link\n");
        EXPECT_EQ(dest.at("ok/inside"), "file:inside\n");
        EXPECT_EQ(dest.at("linkdir"), "link:" + outside.string());
        EXPECT_EQ(dest.size(), 4u);  // linkdir, linkfile, ok, ok/inside
    }
}

// A name typed at the new-name prompt is taken in the directory of -C too.
TEST(DirectoryOption, TypedNameIsTakenInTheDirectory) {
    ScratchDir base;
    fs::create_directories(base / "dest");
    write_file(base / "arc.jov", build_archive({stored("../x", "renamed\n")}, {.title = "JOV e-mailable archive: a"}));
    const RunResult run = run_jov(base.path(), {"x", "-C", "dest", "arc.jov"}, answering("y.txt\n"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, title_echo("a") + "Can't open ../x\nNew filename: Extracting y.txt .\n" + processed(1));
    EXPECT_EQ(read_file(base / "dest/y.txt"), "renamed\n");
    EXPECT_EQ(entry_names(base.path()), (std::set<std::string>{"arc.jov", "dest"}));
}

// The archive of x is the one in the current directory, even when the
// directory of -C holds a file of the same name; the archive being read is
// still never written over, when it lies in the directory of -C.
TEST(DirectoryOption, ArchiveNameStaysRelativeToTheCurrentDirectory) {
    ScratchDir base;
    fs::create_directories(base / "dest");
    write_file(base / "arc.jov", build_archive({stored("arc.jov", "member named as the archive\n"), stored("f", "f\n")},
                                               {.title = "JOV e-mailable archive: arc.jov"}));
    write_file(base / "dest/arc.jov", "not an archive\n");
    const RunResult run = run_jov(base.path(), {"x", "-f", "-C", "dest", "arc.jov"}, answering(""));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(base / "dest/arc.jov"), "member named as the archive\n");
    EXPECT_EQ(read_file(base / "dest/f"), "f\n");

    const RunResult into_itself = run_jov(base.path(), {"x", "-f", "-C", ".", "arc.jov"}, answering(""));
    EXPECT_EQ(into_itself.status, 2) << into_itself.err;
    EXPECT_NE(into_itself.err.find("Can't overwrite the archive being read: arc.jov\nNot extracted\n"),
              std::string::npos)
        << into_itself.err;
    EXPECT_EQ(read_file(base / "f"), "f\n");
}

TEST(DirectoryOption, MissingDirectoryEndsTheRunBeforeAnything) {
    ScratchDir dir;
    write_file(dir / "a.txt", "a\n");
    write_file(dir / "plain", "a file\n");
    for (const std::string target : {"missing", "plain"}) {
        SCOPED_TRACE(target);
        const RunResult run = run_jov(dir.path(), {"a", "-C", target, "new.jov", "a.txt"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "\nCan't open directory " + target + ": " +
                               (target == "missing" ? "No such file or directory" : "Not a directory") + "\n");
        EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"a.txt", "plain"}));
    }
}

// a reads the named files, trees too, relative to the directory and stores
// the names as typed: the archive is byte for byte the one a run inside
// the directory writes, on a file, and on standard output for "-". A link
// out of the tree is passed over as it is without -C.
TEST(DirectoryOption, AddReadsTheFilesInTheDirectory) {
    ScratchDir base;
    const fs::path src = base / "src";
    fs::create_directories(src / "tree/deep");
    fs::create_directories(base / "ref");
    write_file(src / "one.txt", "one\n" + skewed_bytes(20000, 3));
    write_file(src / "tree/two.bin", random_bytes(9000, 4));
    write_file(src / "tree/deep/three", "three\n");
    write_file(base / "secret", "outside the tree\n");
    fs::create_symlink(base / "secret", src / "tree/out");
    write_file(base / "one.txt", "the current directory's, never read\n");
    for (const std::string threads : {"1", "8"}) {
        SCOPED_TRACE("JOV_THREADS=" + threads);
        fs::remove(base / "arc.jov");
        fs::remove(base / "ref/arc.jov");
        const RunResult with_c =
            run_jov(base.path(), {"a", "-C", "src", "arc.jov", "one.txt", "tree/"}, on_threads(threads));
        const RunResult inside = run_jov(src, {"a", "../ref/arc.jov", "one.txt", "tree/"}, on_threads(threads));
        EXPECT_EQ(with_c.status, 0) << with_c.err;
        EXPECT_EQ(inside.status, 0) << inside.err;
        EXPECT_TRUE(read_file(base / "arc.jov") == read_file(base / "ref/arc.jov"));
        EXPECT_NE(with_c.err.find("Skipping tree/out: link out of the tree\n"), std::string::npos) << with_c.err;
        const RunResult t = run_jov(base.path(), {"t", "arc.jov"});
        EXPECT_EQ(t.err, title_echo("arc.jov") + "Testing one.txt ... OK\nTesting tree/deep/three . OK\n" +
                             "Testing tree/two.bin .. OK\n" + processed(3));
        EXPECT_EQ(entry_names(src), (std::set<std::string>{"one.txt", "tree"}));

        const RunResult out_c = run_jov(base.path(), {"a", "-C", "src", "-", "one.txt", "tree"}, on_threads(threads));
        const RunResult out_inside = run_jov(src, {"a", "-", "one.txt", "tree"}, on_threads(threads));
        EXPECT_EQ(out_c.status, 0) << out_c.err;
        EXPECT_FALSE(out_c.out.empty());
        EXPECT_TRUE(out_c.out == out_inside.out);
        EXPECT_EQ(out_c.err, out_inside.err);
    }
}

// r reads each replacement in the directory of -C under the member's name,
// and a member name that climbs out of it or goes through a link planted
// there is not opened: the member is kept as it was.
TEST(DirectoryOption, ReplaceReadsTheFilesInTheDirectory) {
    for (const std::string threads : {"1", "8"}) {
        SCOPED_TRACE("JOV_THREADS=" + threads);
        ScratchDir base;
        fs::create_directories(base / "src");
        fs::create_directories(base / "elsewhere");
        write_file(base / "src/a.txt", "new a\n");
        write_file(base / "a.txt", "the current directory's a\n");
        write_file(base / "escaped", "outside src\n");
        write_file(base / "elsewhere/f", "through a link\n");
        fs::create_directory_symlink(base / "elsewhere", base / "src/via");
        write_file(base / "arc.jov", build_archive({stored("a.txt", "old a\n"), stored("../escaped", "old escaped\n"),
                                                    stored("via/f", "old via\n")},
                                                   {.title = "JOV e-mailable archive: arc.jov"}));
        const RunResult r = run_jov(base.path(), {"r", "-C", "src", "arc.jov"}, on_threads(threads));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Replacing a.txt ."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Can't open ../escaped\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Can't open via/f: Not a directory\n"), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("Updated archive: arc.jov\n" + processed(1))) << r.err;
        const RunResult p = run_jov(base.path(), {"p", "arc.jov"});
        EXPECT_EQ(p.out, "new a\nold escaped\nold via\n");
    }
}

// ---------------------------------------------------------------- overwrite policy

// `yes | jov x`: each existing file is asked about once, whatever is left
// of the input.
TEST(OverwritePolicy, YesAnswersOncePerFile) {
    for (const std::string threads : {"1", "8"}) {
        SCOPED_TRACE("JOV_THREADS=" + threads);
        ScratchDir dir;
        write_file(dir / "arc.jov", build_archive({stored("f1", "new 1\n"), stored("f2", "new 2\n"),
                                                   stored("f3", "new 3\n"), stored("f4", "new 4\n")},
                                                  {.title = "JOV e-mailable archive: arc.jov"}));
        for (const char* name : {"f1", "f2", "f4"}) write_file(dir / name, "old\n");
        std::string yes;
        for (int i = 0; i < 1000; ++i) yes += "y\n";
        const RunResult run = run_jov(dir.path(), {"x", "arc.jov"}, on_threads(threads, yes));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, title_echo("arc.jov") + "File f1 already exists.  Overwrite it?  \nExtracting f1 .\n" +
                               "File f2 already exists.  Overwrite it?  \nExtracting f2 .\nExtracting f3 .\n" +
                               "File f4 already exists.  Overwrite it?  \nExtracting f4 .\n" + processed(4));
        for (int i = 1; i <= 4; ++i) {
            const std::string n = std::to_string(i);
            EXPECT_EQ(read_file(dir / jov_test::concatenated({"f", n})), jov_test::concatenated({"new ", n, "\n"}));
        }
    }
}

// -k keeps every file that exists, asks nothing, says so for each, and
// counts it as done; the other members are extracted. Quiet as well, the
// kept files are named.
TEST(OverwritePolicy, KeepReportsEachFileKept) {
    for (const bool quiet : {false, true}) {
        for (const std::string threads : {"1", "8"}) {
            SCOPED_TRACE(std::string(quiet ? "-q " : "") + "JOV_THREADS=" + threads);
            ScratchDir dir;
            write_file(dir / "arc.jov", build_archive({stored("kept", "from archive\n"), stored("new", "fresh\n"),
                                                       stored("d", "over a directory\n"),
                                                       stored("link", "over a link\n"), stored("last", "last\n")},
                                                      {.title = "JOV e-mailable archive: arc.jov"}));
            write_file(dir / "kept", "on disk\n");
            fs::create_directory(dir / "d");
            fs::create_symlink("nowhere", dir / "link");
            std::vector<std::string> args{"x", "--keep", "arc.jov"};
            if (quiet) args.insert(args.begin(), "--quiet");
            const RunResult run = run_jov(dir.path(), args, on_threads(threads, "y\ny\ny\n"));
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, title_echo("arc.jov") + "Keeping kept\n" + (quiet ? "" : "Extracting new .\n") +
                                   "Keeping d\nKeeping link\n" + (quiet ? "" : "Extracting last .\n") + processed(5));
            EXPECT_EQ(read_file(dir / "kept"), "on disk\n");
            EXPECT_EQ(read_file(dir / "new"), "fresh\n");
            EXPECT_EQ(read_file(dir / "last"), "last\n");
            EXPECT_TRUE(fs::is_symlink(dir / "link"));
            EXPECT_TRUE(fs::is_directory(dir / "d"));
        }
    }
}

// -f replaces a file without a prompt, even where nobody could answer (the
// archive on standard input, no terminal); a link where a file goes is
// replaced, never written through; a directory is still never replaced.
TEST(OverwritePolicy, ForceOverwritesWithoutAskingAndNeverThroughALink) {
    ScratchDir base;
    const fs::path dir = base / "work";
    fs::create_directories(dir / "sub");
    write_file(base / "target", "beside the target\n");
    const std::string archive = build_archive({stored("plain", "new plain\n"), stored("link", "new link\n"),
                                               stored("sub", "over a directory\n"), stored("long", "short\n")},
                                              {.title = "JOV e-mailable archive: arc.jov"});
    write_file(dir / "plain", "old plain\n");
    write_file(dir / "long", std::string(50000, 'x'));
    fs::create_symlink(base / "target", dir / "link");
    RunOptions options;
    options.input = archive;
    const RunResult run = run_jov(dir, {"x", "-f", "-"}, options);
    EXPECT_EQ(run.status, 2) << run.err;  // the directory's member: nobody to ask for a new name
    EXPECT_EQ(run.err, title_echo("arc.jov") + "Extracting plain .\nExtracting link .\n" +
                           "Can't open sub: Is a directory\nNew filename: Not extracted\nExtracting long .\n" +
                           processed(4));
    EXPECT_EQ(read_file(dir / "plain"), "new plain\n");
    EXPECT_EQ(read_file(dir / "long"), "short\n");
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "link"), "new link\n");
    EXPECT_EQ(read_file(base / "target"), "beside the target\n");
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

// ---------------------------------------------------------------- -q

// -q: no member lines and no marks for a, r, x, t and p, on any number of
// threads; the title, the archive's report and the count stay, standard
// output and the archive are unchanged.
TEST(QuietOption, NoMemberLinesAndTheSameResults) {
    for (const std::string threads : {"1", "2", "8"}) {
        SCOPED_TRACE("JOV_THREADS=" + threads);
        ScratchDir base;
        fs::create_directories(base / "loud");
        fs::create_directories(base / "quiet");
        for (const char* d : {"loud", "quiet"}) {
            write_file(base / d / "text.txt", skewed_bytes(70000, 5));
            write_file(base / d / "noise.bin", random_bytes(30000, 6));
            write_file(base / d / "empty", "");
        }
        const std::vector<std::string> files{"text.txt", "noise.bin", "empty"};
        std::vector<std::string> add{"a", "arc.jov"};
        add.insert(add.end(), files.begin(), files.end());
        std::vector<std::string> add_quiet = add;
        add_quiet.insert(add_quiet.begin() + 1, "-q");
        const RunResult loud = run_jov(base / "loud", add, on_threads(threads));
        const RunResult quiet = run_jov(base / "quiet", add_quiet, on_threads(threads));
        EXPECT_EQ(loud.status, 0) << loud.err;
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_NE(loud.err.find("Adding text.txt ."), std::string::npos);
        EXPECT_EQ(quiet.err, "New archive: arc.jov\n" + processed(3));
        EXPECT_TRUE(read_file(base / "quiet/arc.jov") == read_file(base / "loud/arc.jov"));

        const RunResult r_loud = run_jov(base / "loud", {"r", "arc.jov", "text.txt"}, on_threads(threads));
        const RunResult r = run_jov(base / "quiet", {"r", "--quiet", "arc.jov", "text.txt"}, on_threads(threads));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r_loud.err.find("Replacing text.txt ."), std::string::npos);
        EXPECT_EQ(r.err, title_echo("arc.jov") + "Updated archive: arc.jov\n" + processed(1));
        EXPECT_TRUE(read_file(base / "quiet/arc.jov") == read_file(base / "loud/arc.jov"));

        const RunResult t = run_jov(base / "quiet", {"-q", "t", "arc.jov"}, on_threads(threads));
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.err, title_echo("arc.jov") + processed(3));

        const RunResult p_loud = run_jov(base / "loud", {"p", "arc.jov"}, on_threads(threads));
        const RunResult p = run_jov(base / "quiet", {"p", "-q", "arc.jov"}, on_threads(threads));
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, title_echo("arc.jov") + processed(3));
        EXPECT_TRUE(p.out == p_loud.out);

        fs::create_directories(base / "x");
        const RunResult x = run_jov(base / "x", {"x", "-q", "../quiet/arc.jov"}, on_threads(threads));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, title_echo("arc.jov") + processed(3));
        for (const auto& f : files) EXPECT_TRUE(read_file(base / "x" / f) == read_file(base / "loud" / f)) << f;
    }
}

// Quiet, a member that has something to report still gets its line's
// start, so that the report names it; the exit status is as without -q.
TEST(QuietOption, ProblemsStillNameTheirMember) {
    MemberSpec damaged = stored("damaged", "the data\n");
    damaged.crc = 0x1234;
    MemberSpec unknown = stored("unknown", "data\n");
    unknown.method = "-lh6-";
    MemberSpec extended = stored("extended", "ext\n");
    extended.extended_headers = {
        std::string("\x01"
                    "ab",
                    3)};
    const std::string archive = build_archive({stored("good", "good\n"), damaged, unknown, extended},
                                              {.title = "JOV e-mailable archive: arc.jov"});
    for (const std::string threads : {"1", "8"}) {
        SCOPED_TRACE("JOV_THREADS=" + threads);
        ScratchDir dir;
        write_file(dir / "arc.jov", archive);
        const RunResult t = run_jov(dir.path(), {"t", "-q", "arc.jov"}, on_threads(threads));
        EXPECT_EQ(t.status, 2);
        EXPECT_EQ(t.err, title_echo("arc.jov") + "Testing damaged CRC error\nTesting unknown Unknown method: 54\n" +
                             "Testing extended There's an extended header of size 5\nOK\n" + processed(4));
        const RunResult x = run_jov(dir.path(), {"x", "-q", "arc.jov"}, on_threads(threads));
        EXPECT_EQ(x.status, 2);
        EXPECT_EQ(x.err, title_echo("arc.jov") + "Extracting damaged \nCRC error\n" +
                             "Extracting unknown Unknown method: 54\n\n" +
                             "Extracting extended There's an extended header of size 5\n\n" + processed(4));
        EXPECT_EQ(read_file(dir / "good"), "good\n");
        EXPECT_EQ(read_file(dir / "extended"), "ext\n");
    }
}

}  // namespace
