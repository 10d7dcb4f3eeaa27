// Known answers: the packed streams that another archiver wrote for two
// plain files must come out of the compressor byte for byte. Every choice
// of the match finder among equally long matches shows in these bytes.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lz/lz.h"
#include "stream/stream.h"
#include "text/text_stream.h"
#include "packed_member.h"
#include "test_util.h"

namespace {

// The packed data of the first member of an archive: it starts two bytes
// after the header (size byte, checksum byte, then header_size bytes), and
// its length is the header's packed-size field.
std::string packed_member(const std::string& archive) {
    const auto header_size = static_cast<std::uint8_t>(archive[0]);
    std::uint32_t packed = 0;
    for (int i = 3; i >= 0; --i) packed = (packed << 8) | static_cast<std::uint8_t>(archive[7 + i]);
    return archive.substr(2u + header_size, packed);
}

struct Packed {
    std::string bytes;
    std::uint32_t original_size;
    std::uint32_t packed_size;
    bool incompressible;
    std::string dots;
};

// Packs the plain file at path as the first member of a run.
Packed compress_file(const jov_test::fs::path& path) {
    std::FILE* source = std::fopen(path.c_str(), "rb");
    EXPECT_NE(source, nullptr) << path;
    jov::Compressor compressor;
    const jov_test::PackedMember m = jov_test::pack_member(compressor, source);
    std::fclose(source);
    return Packed{m.packed, m.counts.original_size, m.counts.packed_size, m.counts.incompressible, m.dots};
}

std::string first_difference(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "none";
    return "at byte " + std::to_string(i) + " of " + std::to_string(want.size()) + " (ours " +
           std::to_string(got.size()) + ")";
}

struct KnownAnswer {
    const char* plain;
    const char* archive;
    std::uint32_t plain_size;
    std::uint32_t packed_size;
};

class CompressKnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(CompressKnownAnswer, MatchesThePublishedPackedBytes) {
    const KnownAnswer& k = GetParam();
    const auto dir = jov_test::interop_dir();
    const std::string want = packed_member(jov_test::read_file(dir / "lzh" / k.archive));
    ASSERT_EQ(want.size(), k.packed_size);

    const Packed got = compress_file(dir / "plain" / k.plain);
    EXPECT_EQ(got.incompressible, 0);
    EXPECT_EQ(got.original_size, k.plain_size);
    EXPECT_EQ(got.packed_size, k.packed_size);
    EXPECT_EQ(got.dots, std::string(1 + k.plain_size / jov::WINDOW_SIZE, '.'));
    EXPECT_EQ(first_difference(got.bytes, want), "none");
}

INSTANTIATE_TEST_SUITE_P(Archives, CompressKnownAnswer,
                         testing::Values(KnownAnswer{"gpl-2", "lha213__lh5.lzh", 18092, 7004},
                                         KnownAnswer{"long.txt", "lha213__lh5_long.lzh", 1241658, 84000}),
                         [](const testing::TestParamInfo<KnownAnswer>& param_info) {
                             return param_info.index == 0 ? std::string("gpl2") : std::string("long_txt");
                         });

// The coder's state that outlives a member (the window's left-overs, the
// last match place) does not reach the next member's bytes here: both files
// are longer than one fill and a refill, so every byte beyond their input
// that the search meets is their own.
TEST(CompressKnownAnswerAfterOtherMembers, SameBytesWhateverCameBefore) {
    const auto dir = jov_test::interop_dir();
    const std::string want = packed_member(jov_test::read_file(dir / "lzh" / "lha213__lh5.lzh"));
    const jov_test::fs::path predecessors[] = {dir / "plain" / "long.txt", dir / "lzh" / "lha213__lh5.lzh",
                                               dir / "plain" / "gpl-2"};
    for (const auto& before : predecessors) {
        SCOPED_TRACE(before.filename().string());
        compress_file(before);
        const Packed got = compress_file(dir / "plain" / "gpl-2");
        EXPECT_EQ(first_difference(got.bytes, want), "none");
    }
}

}  // namespace
