// Scale: an archive of 10,000 members listed, extracted and thinned by one;
// member names of the longest length a header can hold. (A member of 1 GiB
// is in the slow tests under slow/.)
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

// Runs the command-line program on whole archives in a scratch directory and checks its status,
// its messages and the files it leaves. Three helpers derive a member's name, its contents and its
// expected listing line from the same inputs, so a test can work out what it expects instead of
// storing it. The commands within a test build on each other: what one adds, deletes or replaces
// is what the next one lists or extracts, so their order matters.
constexpr int MEMBER_COUNT = 10000;

// The number is padded to five digits, so names up to 99999 all have 10 characters and none is
// part of another; searching a listing for one name cannot hit a different member. With its
// terminator a name takes 11 of the 16 bytes.
std::string member_file(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%05d.txt", i);
    return name;
}

// Up to six plus signs vary the length as well as the number: 4999 % 7 is 1, giving "member 4999+"
// and a newline, while 5001 gets three. A member read from the wrong offset would then not match.
std::string member_contents(int i) {
    return "member " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '+') + "\n";
}

// A name of up to 14 characters shares its line with the values; a longer one is followed by a
// line break and 14 blanks, so that the values keep their columns. A 229-byte name with a
// five-character method makes 267 characters, which fits the 300-byte buffer.
std::string listing_line(const std::string& name, const std::string& contents, const char* method) {
    char line[300];
    std::snprintf(line, sizeof line, "%-14s%s %10zu %04X %s\n", name.c_str(),
                  name.size() > 14 ? "\n              " : "", contents.size(), static_cast<unsigned>(crc16(contents)),
                  method);
    return line;
}

TEST(ManyMembers, TenThousandAreAddedListedExtractedAndOneDeleted) {
    ScratchDir dir;
    fs::create_directory(dir / "src");
    std::vector<std::string> args{"a", "../many.arc"};
    for (int i = 0; i < MEMBER_COUNT; ++i) {
        write_file(dir / "src" / member_file(i), member_contents(i));
        args.push_back(member_file(i));
    }
    const RunResult added = run_jov(dir / "src", args);
    ASSERT_EQ(added.status, 0) << added.err.substr(added.err.size() - 500);
    EXPECT_NE(added.err.find("New archive: ../many.arc\n  10000 file(s) processed.\n"), std::string::npos);

    const RunResult listed = run_jov(dir.path(), {"l", "many.arc"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("  10000 file(s) processed.\n"), std::string::npos);
    // Both ends and the middle are sampled; 4999 is also a neighbour of the member deleted below.
    for (int i : {0, 1, 4999, 9999}) {
        EXPECT_NE(listed.out.find(listing_line(member_file(i), member_contents(i), "-lh0-")), std::string::npos)
            << member_file(i);
    }

    // Extraction goes to an empty directory, so the files compared can only come from the archive
    // and nothing there calls for an overwrite prompt.
    fs::create_directory(dir / "out");
    const RunResult extracted = run_jov(dir / "out", {"x", "../many.arc"});
    EXPECT_EQ(extracted.status, 0);
    EXPECT_NE(extracted.err.find("  10000 file(s) processed.\n"), std::string::npos);
    // Mismatches are counted so that a broken archive gives one failure, not thousands.
    int wrong = 0;
    for (int i = 0; i < MEMBER_COUNT; ++i) {
        const fs::path file = dir / "out" / member_file(i);
        if (!fs::exists(file) || read_file(file) != member_contents(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);

    // The count reported by d is of members deleted, here 1, while the listing afterwards counts
    // the 9999 that remain.
    const RunResult deleted = run_jov(dir.path(), {"d", "many.arc", member_file(5000)});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_NE(deleted.err.find("Updated archive: many.arc\n  1 file(s) processed.\n"), std::string::npos)
        << deleted.err;
    const RunResult after = run_jov(dir.path(), {"l", "many.arc"});
    EXPECT_NE(after.out.find("  9999 file(s) processed.\n"), std::string::npos);
    EXPECT_EQ(after.out.find(member_file(5000)), std::string::npos);
    // The members on either side of the gap must still be readable. Only their contents are
    // expected on standard output, one directly after the other.
    const RunResult neighbours = run_jov(dir.path(), {"p", "many.arc", member_file(4999), member_file(5001)});
    EXPECT_EQ(neighbours.out, member_contents(4999) + member_contents(5001));
}

// 229 bytes is the longest name a header holds (its size byte then reads
// 254). Such a name is added, listed on a line of its own with the values
// on the next, and extracted; a name one byte longer is refused.
TEST(LongNames, TheLongestNameIsAddedListedAndExtracted) {
    ScratchDir dir;
    const std::string name = std::string(225, 'n') + ".txt";
    ASSERT_EQ(name.size(), 229u);
    const std::string contents = "held under the longest name\n";
    write_file(dir / name, contents);
    const RunResult added = run_jov(dir.path(), {"a", "long.arc", name});
    ASSERT_EQ(added.status, 0) << added.err;

    const RunResult listed = run_jov(dir.path(), {"l", "long.arc"});
    // Starting the match at the dashes pins the name to the first line under the listing's
    // heading.
    EXPECT_NE(listed.out.find("------\n" + listing_line(name, contents, "-lh0-")), std::string::npos) << listed.err;

    // With the source file gone, the comparison below can only succeed if x recreates it.
    fs::remove(dir / name);
    const RunResult extracted = run_jov(dir.path(), {"x", "long.arc"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_file(dir / name), contents);

    const std::string too_long = std::string(226, 'n') + ".txt";
    write_file(dir / too_long, contents);
    // The refused add must leave the existing archive the same byte for byte.
    const std::string before = read_file(dir / "long.arc");
    const RunResult refused = run_jov(dir.path(), {"a", "long.arc", too_long});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("Name too long: " + too_long + "\n  0 file(s) processed.\n"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(dir / "long.arc"), before);
}

// Many members of the longest name, packed, stored and empty, copied by d
// and replaced by r: each header keeps its size across the rewrite.
TEST(LongNames, LongNamesSurviveCopyAndReplace) {
    ScratchDir dir;
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) {
        // 226 letters, ".t" and one digit make 229 bytes, the longest name allowed.
        names.push_back(std::string(226, static_cast<char>('a' + i)) + ".t" + std::to_string(i));
        // Members 0 and 3 get 20000 and 23000 compressible bytes, 1 and 4 get 300 random bytes,
        // and 2 and 5 are empty.
        contents.push_back(i % 3 == 0 ? skewed_bytes(20000 + 1000 * static_cast<std::size_t>(i), 50u + i)
                                      : (i % 3 == 1 ? random_bytes(300, 60u + i) : std::string()));
        write_file(dir / names.back(), contents.back());
    }
    std::vector<std::string> args{"a", "long.arc"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(run_jov(dir.path(), args).status, 0);
    // Member 3 shrinks from 23000 bytes to 9, so the members after it move in the archive.
    // Changing the expected contents too lets the final loop check it like the others.
    contents[3] = "replaced\n";
    write_file(dir / names[3], contents[3]);
    ASSERT_EQ(run_jov(dir.path(), {"r", "long.arc", names[3]}).status, 0);
    ASSERT_EQ(run_jov(dir.path(), {"d", "long.arc", names[1]}).status, 0);
    // Member 1's file is removed as well; otherwise its absence after extraction would prove
    // nothing about d.
    for (const auto& name : names) fs::remove(dir / name);

    const RunResult extracted = run_jov(dir.path(), {"x", "long.arc"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_NE(extracted.err.find("  5 file(s) processed.\n"), std::string::npos) << extracted.err;
    EXPECT_FALSE(fs::exists(dir / names[1]));
    for (std::size_t i : {0u, 2u, 3u, 4u, 5u}) {
        ASSERT_TRUE(fs::exists(dir / names[i])) << i;
        EXPECT_TRUE(read_file(dir / names[i]) == contents[i]) << i;
    }
}

// More members than a 16-bit count reaches: the count goes on past 32767,
// so d still completes and replaces the archive.
TEST(ManyMembers, CountPassesSixteenBits) {
    // Two more than 32767: a signed 16-bit count would have wrapped round to -32767 here.
    constexpr int COUNT = 32769;
    ScratchDir dir;
    std::vector<MemberSpec> members(COUNT);
    for (int i = 0; i < COUNT; ++i) members[static_cast<std::size_t>(i)].name = member_file(i);
    write_file(dir / "wide.arc", build_archive(members, {.title = "JOV e-mailable archive: wide.arc"}));

    const RunResult listed = run_jov(dir.path(), {"l", "wide.arc"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(listed.out.ends_with("  32769 file(s) processed.\n")) << listed.out.substr(listed.err.size() - 200);

    const RunResult deleted = run_jov(dir.path(), {"d", "wide.arc", "*"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_TRUE(deleted.err.ends_with("Updated archive: wide.arc\n  32769 file(s) processed.\n")) << deleted.err;
    // Deleting every member still leaves an archive file, holding the title given to the builder
    // above and a closing line.
    EXPECT_EQ(read_file(dir / "wide.arc"), ",JOV e-mailable archive: wide.arc\n!$\n");
}

}  // namespace
