// The compressor with the library's block writer: the packed-size cap
// stopping a member, what it leaves for the adding step (the counts, the
// source's position), and members packed one after another.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lz/lz.h"
#include "stream/stream.h"
#include "text/text_stream.h"
#include "packed_member.h"
#include "test_util.h"

namespace {

struct Member {
    std::string packed;  // the packed stream, decoded from the archive text
    std::uint32_t original_size;
    std::uint32_t packed_size;
    bool incompressible;
    std::uint16_t data_crc;
    long source_position;
    std::string dots;
};

// Packs input as one member. fresh_window zeroes the text window first, as
// a run's first member finds it.
Member pack(jov::Compressor& compressor, const std::string& input, bool fresh_window) {
    if (fresh_window) compressor.set_window(std::vector<std::uint8_t>(jov::TEXT_WINDOW_BYTES, 0));
    const jov_test::PackedMember m = jov_test::pack_member(compressor, input);
    return Member{m.packed,
                  m.counts.original_size,
                  m.counts.packed_size,
                  m.counts.incompressible,
                  m.counts.data_crc,
                  m.source_position,
                  m.dots};
}

std::uint16_t crc_of(const std::string& bytes) {
    std::uint16_t crc = 0;
    for (char c : bytes) crc = jov::crc_update(crc, static_cast<std::uint8_t>(c));
    return crc;
}

std::string text_sample(std::size_t n) {
    const std::string text = jov_test::read_file(jov_test::interop_dir() / "plain" / "gpl-2");
    return text.substr(text.size() - n);
}

// An empty member's last block already meets the cap of 0 bytes: nothing
// reaches the text and the adding step stores the file.
TEST(CompressMember, EmptyFileMeetsTheCapAtOnce) {
    jov::Compressor compressor;
    const Member m = pack(compressor, "", true);
    EXPECT_EQ(m.incompressible, 1);
    EXPECT_EQ(m.packed_size, 0u);
    EXPECT_EQ(m.original_size, 0u);
    EXPECT_EQ(m.packed, "");
    EXPECT_EQ(m.dots, ".");
}

// Random bytes reach the cap in the first block: the driver stops reading,
// so original_size ends at a fill boundary short of the file, the packed
// stream never passes the bytes read, and source_file stands after the last
// byte read.
TEST(CompressMember, RandomDataStopsAtTheCap) {
    jov::Compressor compressor;
    const std::string input = jov_test::random_bytes(200000, 77);
    const Member m = pack(compressor, input, true);
    EXPECT_EQ(m.incompressible, 1);
    EXPECT_LT(m.original_size, input.size());
    EXPECT_EQ((m.original_size - 8448) % 8192, 0u);
    EXPECT_EQ(m.dots.size(), 1 + (m.original_size - 8448) / 8192);
    EXPECT_LE(m.packed_size, m.original_size);
    EXPECT_EQ(m.packed.size(), m.packed_size);
    EXPECT_EQ(m.source_position, static_cast<long>(m.original_size));
    EXPECT_EQ(m.data_crc, crc_of(input.substr(0, m.original_size)));
}

// Text stays packed: the whole file is read, and every packed byte counted
// is in the text.
TEST(CompressMember, TextIsPackedToItsEnd) {
    jov::Compressor compressor;
    const std::string input = text_sample(12000);
    const Member m = pack(compressor, input, true);
    EXPECT_EQ(m.incompressible, 0);
    EXPECT_EQ(m.original_size, input.size());
    EXPECT_EQ(m.source_position, static_cast<long>(input.size()));
    EXPECT_EQ(m.data_crc, crc_of(input));
    EXPECT_EQ(m.packed.size(), m.packed_size);
    EXPECT_LT(m.packed_size, m.original_size);
    EXPECT_EQ(m.dots, "..");
}

// Apart from the window's left-overs, nothing of a member reaches the next
// one: with the left-overs zeroed, a member packed after others (one of them
// abandoned at the cap in the middle of a block) gives the bytes of a fresh
// run. Without zeroing, a shorter member before it leaves only zeros beyond
// its input too.
TEST(CompressMember, NextMemberEqualsAFreshRun) {
    jov::Compressor compressor;
    const std::string input = text_sample(6000);
    const Member fresh = pack(compressor, input, true);
    ASSERT_EQ(fresh.incompressible, 0);

    pack(compressor, jov_test::random_bytes(40000, 5), true);
    EXPECT_EQ(pack(compressor, input, true).packed, fresh.packed);

    pack(compressor, jov_test::skewed_bytes(30000, 6), true);
    EXPECT_EQ(pack(compressor, input, true).packed, fresh.packed);

    pack(compressor, text_sample(4000), true);
    EXPECT_EQ(pack(compressor, input, false).packed, fresh.packed);
}

}  // namespace
