// Extracting on several threads: whatever JOV_THREADS says, x, p and t
// give the same output, messages, status and files, byte for byte, as on
// one thread, on intact archives and on damaged ones, where a member can
// leave the text elsewhere than its packed size says and the next header
// must be read from there.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "cli_util.h"
#include "packed_input.h"
#include "packed_member.h"
#include "test_util.h"

namespace {

using namespace jov_test;

MemberSpec packed_member(const std::string& name, const std::string& plain) {
    jov::Compressor compressor;
    const PackedMember packed = pack_member(compressor, plain);
    MemberSpec member{name, packed.packed, "-lh5-"};
    member.original_size = static_cast<std::uint32_t>(plain.size());
    member.crc = crc16(plain);
    return member;
}

// Forty members, packed and stored, of sizes from none to 70,000 bytes
// (several chunks of 8192), with names of varied lengths.
std::vector<MemberSpec> many_members() {
    std::vector<MemberSpec> members;
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::string name = jov_test::concatenated({"m", std::to_string(i), std::string(i % 7, '_'), ".dat"});
        const std::size_t size = i == 0 ? 0 : (i * 7919u) % 70000u;
        if (i % 3 == 2) {
            members.push_back({name, random_bytes(size, 500 + i)});  // stored
        } else {
            members.push_back(packed_member(name, skewed_bytes(size, 600 + i)));
        }
    }
    return members;
}

// A packed member of matches of 256 bytes from distance + 1 bytes behind,
// each followed by a literal: from its first byte on it copies from before
// its own start, from whatever the members before it left in the decoding
// window.
MemberSpec reaching_back_member(const std::string& name, std::uint16_t distance, int matches) {
    std::vector<PackedSymbol> symbols;
    for (int i = 0; i < matches; ++i) {
        symbols.push_back(match(256, distance));
        symbols.push_back(literal(static_cast<std::uint8_t>(i)));
    }
    const std::vector<std::uint8_t> bytes = pack_blocks({symbols});
    MemberSpec member{name, std::string(bytes.begin(), bytes.end()), "-lh5-"};
    member.original_size = static_cast<std::uint32_t>(257 * matches);
    member.crc = 0;
    return member;
}

// Members that reach back before their start, after members of every kind
// that fill the window wholly or in part, or leave it alone: stored ones
// large enough for a worker, short ones decoded as they are read ahead,
// one declined at its prompt (x, with its file there), one of an unknown
// method, one whose stored data reads on past its packed size, and one
// not selected when names are given.
std::vector<MemberSpec> reaching_back_members() {
    std::vector<MemberSpec> members;
    members.push_back({"first.bin", random_bytes(20000, 1)});
    members.push_back(reaching_back_member("back.1", 8191, 32));
    members.push_back({"short.bin", random_bytes(100, 2)});
    members.push_back(reaching_back_member("back.2", 8000, 2));
    members.push_back({"declined.bin", random_bytes(30000, 3)});
    members.push_back(reaching_back_member("back.3", 5000, 40));
    members.push_back(packed_member("packed.txt", skewed_bytes(50000, 4)));
    members.push_back(reaching_back_member("back.4", 0, 100));
    MemberSpec unknown{"unknown.bin", random_bytes(20000, 5), "-lhx-"};
    members.push_back(unknown);
    members.push_back(reaching_back_member("back.5", 7000, 3));
    members.push_back({"other.bin", random_bytes(25000, 6)});  // not selected by back.*
    members.push_back(reaching_back_member("back.6", 8191, 1));
    MemberSpec reads_on{"reads-on.bin", random_bytes(500, 7)};
    reads_on.original_size = 9000;
    members.push_back(reads_on);
    members.push_back(reaching_back_member("back.7", 8191, 40));
    for (int i = 0; i < 6; ++i) members.push_back({"tail" + std::to_string(i), random_bytes(17000 + i, 10 + i)});
    members.push_back(reaching_back_member("back.8", 3000, 20));
    return members;
}

struct Case {
    const char* label{};
    std::function<std::string()> archive{};         // its text
    std::vector<std::string> args{};                // after the command and the archive name
    std::string answers{};                          // standard input of x
    std::map<std::string, std::string> existing{};  // files there before x runs
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

struct Outcome {
    RunResult run;
    std::map<std::string, std::string> files;
};

Outcome run_case(const Case& c, const std::string& command, const std::string& threads) {
    ScratchDir dir;
    write_file(dir / "arc.jov", c.archive());
    for (const auto& [name, contents] : c.existing) write_file(dir / name, contents);
    std::vector<std::string> args = {command, "arc.jov"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.environment = {"JOV_THREADS=" + threads};
    if (command == "x") {
        options.input = c.answers;
    } else {
        options.close_stdin = true;
    }
    Outcome outcome{run_jov(dir.path(), args, options), tree_snapshot(dir.path())};
    return outcome;
}

std::vector<Case> cases() {
    std::vector<Case> list;
    list.push_back({"Intact", [] { return build_archive(many_members()); }});
    list.push_back({"NamedMembersStopTheReading",
                    [] { return build_archive(many_members()); },
                    {"m5_____.dat", "m1_.dat", "m3___.dat"}});
    // Declared smaller than its packed data: the decoder stops part of the
    // way through, and the next header is read from inside the member.
    list.push_back({"DecodingStopsInsideThePackedData", [] {
                        std::vector<MemberSpec> members = many_members();
                        members[12].original_size = *members[12].original_size / 2;
                        return build_archive(members);
                    }});
    // Stored data said to be longer than its packed size: reading it goes
    // on into the members after it.
    list.push_back({"StoredDataReadsOnPastItsPackedSize", [] {
                        std::vector<MemberSpec> members = many_members();
                        members[8].original_size = static_cast<std::uint32_t>(members[8].data.size() + 30000);
                        return build_archive(members);
                    }});
    list.push_back({"UnknownMethodAndExtendedHeaders", [] {
                        std::vector<MemberSpec> members = many_members();
                        members[6].method = "-lhx-";
                        members[9].extended_headers = {"\x01name", std::string("\x40\x20\x00", 3)};
                        members[15].extended_headers = {"\x02" + random_bytes(300, 9)};
                        return build_archive(members);
                    }});
    list.push_back({"HeaderSumErrorAfterManyMembers", [] {
                        std::vector<MemberSpec> members = many_members();
                        members[30].checksum_offset = 1;
                        return build_archive(members);
                    }});
    list.push_back({"CutInsideAMember", [] {
                        const std::string text = build_archive(many_members());
                        return text.substr(0, text.size() * 2 / 3);
                    }});
    // A flipped code character in a packed member: its decoding goes its
    // own way ("Bad table", a CRC error or a stop elsewhere).
    list.push_back({"DamagedPackedData", [] {
                        std::string text = build_archive(many_members());
                        for (std::size_t at = text.size() / 5; at < text.size(); at += text.size() / 5) {
                            if (text[at] != '\n') text[at] = text[at] == '%' ? '&' : '%';
                        }
                        return text;
                    }});
    list.push_back({"QuotedInAReply", [] {
                        const std::string text = build_archive(many_members());
                        std::string quoted;
                        for (const char ch : text) {
                            if (quoted.empty() || quoted.back() == '\n') quoted += "> ";
                            quoted += ch;
                        }
                        return quoted;
                    }});
    // x asks before it overwrites, and for a new name where a name cannot
    // be used; declining passes over the member by its packed size.
    list.push_back({"PromptsAnsweredInTurn",
                    [] {
                        std::vector<MemberSpec> members = many_members();
                        members[4].name = "/absolute/name";
                        return build_archive(members);
                    },
                    {},
                    "typed-name\nnyn",
                    {{"m2__.dat", "old two"}, {"m3___.dat", "old three"}, {"m10___.dat", "old ten"}}});
    // A declined member is passed over by count, which leaves the shift as
    // it was before its data; its data ends in another shift, and the next
    // header's first byte comes without a shift of its own.
    list.push_back(
        {"DeclinedMemberLeavesTheShiftAsItWas",
         [] {
             std::vector<MemberSpec> members = many_members();
             members.insert(members.begin() + 20, MemberSpec{"decline.me", "abc\xC8"});
             ArchiveOptions cut;
             cut.end_marker = false;
             const std::size_t next_header = build_archive({members.begin(), members.begin() + 21}, cut).size();
             std::string text = build_archive(members);
             EXPECT_EQ(text[next_header], '!');
             text.erase(next_header, 1);
             return text;
         },
         {},
         "n",
         {{"decline.me", "kept"}}});
    list.push_back({"MatchesReachBeforeTheirMember",
                    [] { return build_archive(reaching_back_members()); },
                    {},
                    "n",
                    {{"declined.bin", "kept"}}});
    list.push_back({"MatchesReachBeforeTheirMemberAmongMembersNotSelected",
                    [] { return build_archive(reaching_back_members()); },
                    {"back.*", "first.bin", "short.bin", "declined.bin", "tail*"}});
    return list;
}

class ParallelExtract : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelExtract, GivesWhatOneThreadGives) {
    const Case& c = GetParam();
    for (const std::string command : {"x", "p", "t"}) {
        SCOPED_TRACE(command);
        const Outcome one = run_case(c, command, "1");
        EXPECT_NE(one.run.err.find(command == "x"   ? "Extracting"
                                   : command == "p" ? "====="
                                                    : "Testing"),
                  std::string::npos)
            << one.run.err;
        for (const std::string threads : {"2", "8"}) {
            const Outcome many = run_case(c, command, threads);
            EXPECT_EQ(many.run.status, one.run.status) << "JOV_THREADS=" << threads << "\n" << many.run.err;
            EXPECT_EQ(many.run.err, one.run.err) << "JOV_THREADS=" << threads;
            EXPECT_TRUE(many.run.out == one.run.out) << "JOV_THREADS=" << threads << ": standard output differs";
            EXPECT_TRUE(many.files == one.files) << "JOV_THREADS=" << threads << ": the files differ";
        }
    }
}

std::string case_label(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Archives, ParallelExtract, ::testing::ValuesIn(cases()), case_label);

// A member too large to be read ahead is decoded from the archive in its
// turn, between members that are.
TEST(ParallelExtract, LargeMemberBetweenSmallOnes) {
    std::vector<MemberSpec> members = many_members();
    members.insert(members.begin() + 20, MemberSpec{"large.bin", skewed_bytes((16u << 20) + 100, 7)});
    const Case c{"Large", [&] { return build_archive(members); }};
    const Outcome one = run_case(c, "t", "1");
    EXPECT_EQ(one.run.status, 0) << one.run.err;
    const Outcome many = run_case(c, "t", "8");
    EXPECT_EQ(many.run.status, 0);
    EXPECT_EQ(many.run.err, one.run.err);
}

// Hostile archives whose packed members copy from before their own start:
// every thread count, run after run, gives what one thread gives, and one
// thread decodes each of those members from the window that the members
// before it left ("OK" for all of them).
TEST(ParallelExtract, MembersReachingBeforeTheirStartDecodeAsOnOneThread) {
    for (const std::string archive : {"det.jov", "stale.jov"}) {
        SCOPED_TRACE(archive);
        const Case c{archive.c_str(),
                     [&] { return read_file(fs::path(JOV_SOURCE_DIR) / "tests/data/stale-window" / archive); }};
        for (const std::string command : {"t", "p"}) {
            SCOPED_TRACE(command);
            const Outcome one = run_case(c, command, "1");
            EXPECT_EQ(one.run.status, 0) << one.run.err;
            EXPECT_EQ(one.run.err.find("CRC error"), std::string::npos) << one.run.err;
            for (const std::string threads : {"2", "8"}) {
                for (int round = 0; round < 4; ++round) {
                    const Outcome many = run_case(c, command, threads);
                    EXPECT_EQ(many.run.status, one.run.status) << "JOV_THREADS=" << threads;
                    EXPECT_EQ(many.run.err, one.run.err) << "JOV_THREADS=" << threads;
                    EXPECT_TRUE(many.run.out == one.run.out)
                        << "JOV_THREADS=" << threads << ": standard output differs";
                }
            }
        }
    }
}

}  // namespace
