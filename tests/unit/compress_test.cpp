// compress_member with the library's block writer: the packed-size cap
// stopping a member, what the driver leaves for the adding step (the codec
// state, source_file's position), and members packed one after another.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "jov/lz.h"
#include "jov/support.h"
#include "jov/transport.h"
#include "test_util.h"

namespace {

struct Member {
    std::string packed;  // the packed stream, decoded from the archive text
    std::uint32_t original_size;
    std::uint32_t packed_size;
    std::uint16_t incompressible;
    std::uint16_t data_crc;
    long source_position;
    std::string dots;
};

// Packs input as one member into a scratch archive text. fresh_window
// zeroes the text window first, as a run's first member finds it.
Member pack(const std::string& input, bool fresh_window) {
    jov::build_crc_table();
    jov::alloc_dictionary();
    if (fresh_window) std::memset(jov::text_window, 0, jov::TEXT_WINDOW_BYTES);
    std::FILE* source = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), source);
    std::rewind(source);
    std::FILE* text = std::tmpfile();
    jov::source_file = source;
    jov::archive_out = jov::TextStream{text, 0, 0};
    jov::original_size = jov::packed_size = 0;
    jov::data_crc = jov::incompressible = 0;

    testing::internal::CaptureStderr();
    jov::compress_member();
    Member m{{}, jov::original_size, jov::packed_size, jov::incompressible, jov::data_crc, std::ftell(source), {}};
    m.dots = testing::internal::GetCapturedStderr();

    std::rewind(text);
    jov::TextStream reader{text, 0, 0};
    for (int b; (b = jov::text_get_byte(reader)) >= 0;) m.packed += static_cast<char>(b);
    jov::source_file = nullptr;
    std::fclose(source);
    std::fclose(text);
    return m;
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
    const Member m = pack("", true);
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
    const std::string input = jov_test::random_bytes(200000, 77);
    const Member m = pack(input, true);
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
    const std::string input = text_sample(12000);
    const Member m = pack(input, true);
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
    const std::string input = text_sample(6000);
    const Member fresh = pack(input, true);
    ASSERT_EQ(fresh.incompressible, 0);

    pack(jov_test::random_bytes(40000, 5), true);
    EXPECT_EQ(pack(input, true).packed, fresh.packed);

    pack(jov_test::skewed_bytes(30000, 6), true);
    EXPECT_EQ(pack(input, true).packed, fresh.packed);

    pack(text_sample(4000), true);
    EXPECT_EQ(pack(input, false).packed, fresh.packed);
}

}  // namespace
