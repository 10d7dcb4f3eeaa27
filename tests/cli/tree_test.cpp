// Whole runs of a on directory trees: every regular file below a named
// directory becomes a member named by its path from the typed name, in
// byte order of the entries, a file reached twice once; what cannot be
// stored is named and passed over; the trees come back from x file by file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_reader.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

RunOptions no_input() {
    RunOptions options;
    options.close_stdin = true;
    return options;
}

void make_fifo(const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

// A tree with nested directories, names that sort differently by bytes
// than by any locale, blanks, links of every kind, a FIFO and an empty
// directory. Returns what x must give back for it: regular files (a link to
// a file as the file's contents) and the directories that hold them.
std::map<std::string, std::string> make_project(const fs::path& dir) {
    fs::create_directories(dir / "proj/sub/deep/more");
    fs::create_directory(dir / "proj/empty");
    const std::string leaf = random_bytes(20000, 9);
    write_file(dir / "proj/B", "upper case sorts first\n");
    write_file(dir / "proj/a", "a\n");
    write_file(dir / "proj/a b", "a blank\n");
    write_file(dir / "proj/a-b", "a dash\n");
    write_file(dir / "proj/a.txt", std::string(3000, 'a'));
    write_file(dir / "proj/sub/deep/more/leaf.bin", leaf);
    write_file(dir / "proj/sub/file one", "named on its own as well\n");
    write_file(dir / "proj/sub.txt", "after the directory sub\n");
    write_file(dir / "proj/\xc3\xa9.txt", "a byte above 127 sorts last\n");
    fs::create_symlink("../a", dir / "proj/sub/to-a");
    fs::create_directory_symlink("..", dir / "proj/sub/up");
    fs::create_symlink("nowhere", dir / "proj/dangling");
    make_fifo(dir / "proj/pipe");
    return {
        {"proj", "dir"},
        {"proj/B", "file:upper case sorts first\n"},
        {"proj/a", "file:a\n"},
        {"proj/a b", "file:a blank\n"},
        {"proj/a-b", "file:a dash\n"},
        {"proj/a.txt", "file:" + std::string(3000, 'a')},
        {"proj/sub", "dir"},
        {"proj/sub/deep", "dir"},
        {"proj/sub/deep/more", "dir"},
        {"proj/sub/deep/more/leaf.bin", "file:" + leaf},
        {"proj/sub/file one", "file:named on its own as well\n"},
        {"proj/sub/to-a", "file:a\n"},
        {"proj/sub.txt", "file:after the directory sub\n"},
        {"proj/\xc3\xa9.txt", "file:a byte above 127 sorts last\n"},
    };
}

TEST(TreeRoundTrip, EveryRegularFileComesBackAndWhatCannotBeStoredIsNamed) {
    ScratchDir dir;
    const auto expected = make_project(dir.path());
    // One file named before its directory, the directory named three ways.
    const RunResult added = run_jov(dir.path(), {"a", "t.jov", "proj/sub/file one", "proj", "proj/a", "proj/"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(member_names(dir / "t.jov"),
              (std::vector<std::string>{"proj/sub/file one", "proj/B", "proj/a", "proj/a b", "proj/a-b", "proj/a.txt",
                                        "proj/sub/deep/more/leaf.bin", "proj/sub/to-a", "proj/sub.txt",
                                        "proj/\xc3\xa9.txt"}));
    for (const char* passed : {"Skipping proj/dangling: broken link\n", "Skipping proj/pipe: not a regular file\n",
                               "Skipping proj/sub/up: link to a directory\n"}) {
        const std::size_t at = added.err.find(passed);
        EXPECT_NE(at, std::string::npos) << passed << added.err;
        EXPECT_EQ(at, added.err.rfind(passed)) << "reported more than once: " << passed;
    }
    EXPECT_TRUE(added.err.ends_with("New archive: t.jov\n  10 file(s) processed.\n")) << added.err;

    fs::create_directory(dir / "out");
    const RunResult extracted = run_jov(dir / "out", {"x", "../t.jov"}, no_input());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err.find("New filename"), std::string::npos) << extracted.err;
    EXPECT_EQ(tree_snapshot(dir / "out"), expected);
}

TEST(TreeNames, TrailingAndDoubledSlashesGiveTheSameMembers) {
    ScratchDir dir;
    make_project(dir.path());
    fs::create_directory_symlink("proj/sub", dir / "named-link");
    std::vector<std::string> reference;
    for (const char* typed : {"proj", "proj/", "proj//", "./proj"}) {
        SCOPED_TRACE(typed);
        const RunResult run = run_jov(dir.path(), {"a", "arc.jov", typed});
        EXPECT_EQ(run.status, 0) << run.err;
        auto names = member_names(dir / "arc.jov");
        if (typed[0] == '.') {
            for (auto& name : names) name = name.starts_with("./") ? name.substr(2) : "not under ./: " + name;
        }
        if (reference.empty()) reference = names;
        EXPECT_EQ(names, reference);
        fs::remove(dir / "arc.jov");
    }
    EXPECT_EQ(reference.size(), 10u);
    // A typed link to a directory is the user's own choice: it is walked,
    // as the tree it leads to. Its link to a file beside that tree leads
    // out of it.
    const RunResult linked = run_jov(dir.path(), {"a", "arc.jov", "named-link/"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_NE(linked.err.find("Skipping named-link/to-a: link out of the tree\n"), std::string::npos) << linked.err;
    EXPECT_EQ(member_names(dir / "arc.jov"),
              (std::vector<std::string>{"named-link/deep/more/leaf.bin", "named-link/file one"}));
}

// A link met in a walk is followed only to a file that really lies inside
// the tree named, wherever its text points and however many links it
// passes through; the others are named and passed over, and the run still
// ends with status 0. A link named on the command line is followed.
TEST(TreeLinks, OnlyLinksToFilesInsideTheTreeAreFollowed) {
    ScratchDir dir;
    for (const char* made : {"outside", "T/sub"}) fs::create_directories(dir / made);
    const std::map<std::string, std::string> files = {{"outside/id_rsa", "PRIVATE KEY\n"},
                                                      {"T/file.txt", "inside\n"},
                                                      {"T/sub/deep.txt", "deep inside\n"}};
    for (const auto& [file, contents] : files) write_file(dir / file, contents);
    struct LinkCase {
        const char* link;      // below T
        std::string target;    // its text
        const char* reported;  // the reason it is passed over; null when it is packed
    };
    const std::vector<LinkCase> links = {
        {"abs", (dir / "outside/id_rsa").string(), "link out of the tree"},
        {"key", "../outside/id_rsa", "link out of the tree"},
        {"sub/hop", "../../outside/id_rsa", "link out of the tree"},
        {"chain", "sub/hop", "link out of the tree"},  // its text stays inside, the link it reaches does not
        {"sub/out-dir", "../../outside", "link to a directory"},
        {"through-dir", "sub/out-dir/id_rsa", "link out of the tree"},
        {"broken", "sub/nothing", "broken link"},
        {"in", "sub/deep.txt", nullptr},
        {"sub/up", "../file.txt", nullptr},
        {"back", "../T/sub/deep.txt", nullptr},  // leaves the tree and comes back into it
        {"in-chain", "sub/up", nullptr},
        {"abs-in", (dir / "T/file.txt").string(), nullptr},
    };
    for (const LinkCase& c : links) fs::create_symlink(c.target, dir / "T" / c.link);
    fs::create_directory_symlink("T", dir / "T-link");

    for (const std::string root : {"T", "T-link"}) {
        SCOPED_TRACE(root);
        const RunResult run = run_jov(dir.path(), {"a", "arc.jov", root});
        EXPECT_EQ(run.status, 0) << run.err;
        for (const LinkCase& c : links) {
            const std::string skipped = "Skipping " + root + "/" + c.link + ": ";
            if (c.reported) {
                EXPECT_NE(run.err.find(skipped + c.reported + "\n"), std::string::npos) << c.link << "\n" << run.err;
            } else {
                EXPECT_EQ(run.err.find(skipped), std::string::npos) << c.link << "\n" << run.err;
            }
        }
        EXPECT_EQ(member_names(dir / "arc.jov"),
                  (std::vector<std::string>{root + "/abs-in", root + "/back", root + "/file.txt", root + "/in",
                                            root + "/in-chain", root + "/sub/deep.txt", root + "/sub/up"}));
        const RunResult printed = run_jov(dir.path(), {"p", "arc.jov"});
        EXPECT_EQ(printed.out, "inside\ndeep inside\ninside\ndeep inside\ninside\ndeep inside\ninside\n");
        fs::remove(dir / "arc.jov");
    }

    const RunResult named = run_jov(dir.path(), {"a", "arc.jov", "T/key", "T/chain"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(member_names(dir / "arc.jov"), (std::vector<std::string>{"T/key", "T/chain"}));
    EXPECT_EQ(run_jov(dir.path(), {"p", "arc.jov"}).out, "PRIVATE KEY\nPRIVATE KEY\n");
}

// The old members dropped are those whose names this run added, whether
// named or found in a tree; the rest are copied behind the new ones.
TEST(TreeUpdate, AddingATreeAgainLeavesOneCopyOfEachMember) {
    ScratchDir dir;
    fs::create_directories(dir / "proj/sub");
    write_file(dir / "proj/one", "first one\n");
    write_file(dir / "proj/gone", "removed before the second run\n");
    write_file(dir / "proj/sub/two", "first two\n");
    write_file(dir / "other.txt", "not in the tree\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "t.jov", "proj", "other.txt"}).status, 0);

    write_file(dir / "proj/one", "second one\n");
    write_file(dir / "proj/new", "new in the tree\n");
    fs::remove(dir / "proj/gone");
    const RunResult again = run_jov(dir.path(), {"a", "t.jov", "proj"});
    EXPECT_EQ(again.status, 0) << again.err;
    const ReadArchive archive = read_archive(read_file(dir / "t.jov"));
    std::vector<std::string> names;
    for (const auto& m : archive.members) names.push_back(m.header.name + "=" + m.data);
    EXPECT_EQ(names, (std::vector<std::string>{"proj/new=new in the tree\n", "proj/one=second one\n",
                                               "proj/sub/two=first two\n", "proj/gone=removed before the second run\n",
                                               "other.txt=not in the tree\n"}));

    // Wildcards select members of a tree for d as for any name.
    const RunResult deleted = run_jov(dir.path(), {"d", "t.jov", "proj/*"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(member_names(dir / "t.jov"), std::vector<std::string>{"other.txt"});
}

// A member name holds at most 229 bytes: the walk names what would pass
// that and does not descend below it; what fits is added.
TEST(TreeLimits, NamesTooLongAreReportedAndTheWalkGoesOn) {
    ScratchDir dir;
    const std::string c(60, 'c');
    const std::string deep = "L/" + c + "1/" + c + "2/" + c + "3";  // 186 bytes
    fs::create_directories(dir / deep / (c + "4"));
    const std::string fits = deep + "/" + std::string(229 - deep.size() - 1, 'f');
    const std::string too_long = deep + "/" + std::string(229 - deep.size(), 'g');
    write_file(dir / fits, "the longest name\n");
    write_file(dir / too_long, "one byte too many\n");
    write_file(dir / deep / (c + "4") / "below", "never reached\n");
    const RunResult run = run_jov(dir.path(), {"a", "t.jov", "L"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Name too long: " + too_long + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Name too long: " + deep + "/" + c + "4\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("below"), std::string::npos) << run.err;
    EXPECT_EQ(member_names(dir / "t.jov"), std::vector<std::string>{fits});
}

// Neither the old archive nor the new one being written is added, however
// it is reached.
TEST(TreeLimits, TheArchiveItselfIsNeverAdded) {
    ScratchDir dir;
    write_file(dir / "a.txt", "a\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "self.jov", "a.txt"}).status, 0);
    const RunResult walked = run_jov(dir.path(), {"a", "self.jov", "."});
    EXPECT_EQ(walked.status, 0) << walked.err;
    EXPECT_NE(walked.err.find("Skipping ./self.jov: the archive itself\n"), std::string::npos) << walked.err;
    // The temporary archive too, under whatever name it has; and the
    // update's lock file, said for what it is.
    std::size_t skipped = 0;
    for (std::size_t at = 0; (at = walked.err.find(": the archive itself\n", at)) != std::string::npos; ++at) ++skipped;
    EXPECT_EQ(skipped, 2u) << walked.err;
    EXPECT_NE(walked.err.find("Skipping ./.jov.lock: the update's lock file\n"), std::string::npos) << walked.err;
    EXPECT_EQ(member_names(dir / "self.jov"), (std::vector<std::string>{"./a.txt", "a.txt"}));

    const RunResult named = run_jov(dir.path(), {"a", "self.jov", "self.jov"});
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_NE(named.err.find("Skipping self.jov: the archive itself\n  0 file(s) processed.\n"), std::string::npos)
        << named.err;
}

TEST(TreeLimits, ADirectoryWithNothingToStoreIsReported) {
    ScratchDir dir;
    fs::create_directories(dir / "only/empty");
    make_fifo(dir / "only/pipe");
    const RunResult run = run_jov(dir.path(), {"a", "t.jov", "only"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "Skipping only/pipe: not a regular file\nNo files to add in only\n  0 file(s) processed.\n");
    EXPECT_FALSE(fs::exists(dir / "t.jov"));
}

TEST(TreeScale, AFewThousandFilesRoundTrip) {
    constexpr int DIRECTORIES = 40;
    constexpr int FILES_EACH = 75;
    ScratchDir dir;
    for (int d = 0; d < DIRECTORIES; ++d) {
        // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on
        // a literal + std::string&& here.
        std::string sub_name = "d";
        sub_name += std::to_string(d);
        const fs::path sub = dir / "big" / sub_name / "inner";
        fs::create_directories(sub);
        for (int f = 0; f < FILES_EACH; ++f) {
            std::string file_name = "f", contents = "file ";
            file_name += std::to_string(f);
            contents += std::to_string(d * FILES_EACH + f);
            contents += '\n';
            write_file(sub / file_name, contents);
        }
    }
    const RunResult added = run_jov(dir.path(), {"a", "big.jov", "big"});
    ASSERT_EQ(added.status, 0) << added.err.substr(0, 500);
    EXPECT_TRUE(added.err.ends_with("  3000 file(s) processed.\n"));
    fs::create_directory(dir / "out");
    const RunResult extracted = run_jov(dir / "out", {"x", "../big.jov"}, no_input());
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(entry_names(dir / "out"), std::set<std::string>{"big"});
    const auto original = tree_snapshot(dir / "big");
    EXPECT_EQ(original.size(), static_cast<std::size_t>(DIRECTORIES * (FILES_EACH + 2)));
    EXPECT_TRUE(tree_snapshot(dir / "out/big") == original);
}

}  // namespace
