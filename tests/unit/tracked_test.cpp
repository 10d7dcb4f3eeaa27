// Tracked transfers: every byte moved is folded into data_crc, and reads
// count into original_size, whichever transfer moves a run and however the
// run is split.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "stream/stream.h"
#include "text/text_stream.h"

namespace {

// The array has ten elements with its terminator, so the tests pass the length 9 themselves.
constexpr char CHECK_INPUT[] = "123456789";
constexpr std::uint16_t CHECK_CRC = 0xBB3D;  // CRC-16/ARC of "123456789"

const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

class Tracked : public ::testing::Test {
protected:
    // GoogleTest runs this before each test. The split test also calls it by hand between
    // transfers, since a CRC or size left from one would carry into the next.
    void SetUp() override { counts = jov::MemberCounts{}; }

    jov::MemberCounts counts;
};

TEST_F(Tracked, EveryTransferGivesTheSameCrcHoweverTheRunIsSplit) {
    // Splits 0 and 9 make one of the two calls empty, while 1 and 4 leave 8 and 5 bytes for the
    // second.
    for (std::uint16_t split : {0, 1, 4, 9}) {
        SCOPED_TRACE(split);
        const auto rest = static_cast<std::uint16_t>(9 - split);

        std::FILE* plain = std::tmpfile();
        std::fwrite(CHECK_INPUT, 1, 9, plain);
        std::rewind(plain);
        std::uint8_t buffer[9];
        SetUp();
        EXPECT_EQ(jov::read_plain_tracked(buffer, split, plain, counts), split);
        EXPECT_EQ(jov::read_plain_tracked(buffer + split, 100 < rest ? 100 : rest, plain, counts), rest);
        EXPECT_EQ(counts.data_crc, CHECK_CRC);
        EXPECT_EQ(counts.original_size, 9u);

        SetUp();
        jov::write_plain_tracked(bytes(CHECK_INPUT), split, plain, counts);
        jov::write_plain_tracked(bytes(CHECK_INPUT) + split, rest, plain, counts);
        EXPECT_EQ(counts.data_crc, CHECK_CRC);
        // Writes fold into the CRC but leave the size at zero, as only reads count there.
        EXPECT_EQ(counts.original_size, 0u);
        std::fclose(plain);

        SetUp();
        jov::TextStream text{std::tmpfile(), 0, 0};
        jov::write_archive_tracked(bytes(CHECK_INPUT), split, text, counts);
        jov::write_archive_tracked(bytes(CHECK_INPUT) + split, rest, text, counts);
        EXPECT_EQ(counts.data_crc, CHECK_CRC);
        // Decoding needs the position back at the start, and a new stream whose shift is 0 again,
        // as it was when encoding began.
        std::rewind(text.file);
        jov::TextStream back{text.file, 0, 0};
        // Nine bytes are decoded into ten zeroed chars, so the last stays NUL and the string
        // comparison ends there.
        char decoded[10] = {};
        jov::text_read_bytes(reinterpret_cast<std::uint8_t*>(decoded), 9, back);
        EXPECT_STREQ(decoded, CHECK_INPUT);
        std::fclose(text.file);
    }
}

TEST_F(Tracked, ReadAtTheEndAndCountZeroChangeNothing) {
    std::FILE* plain = std::tmpfile();
    // Nonzero starting values let the checks below catch a reset to zero as well as an unwanted
    // fold.
    counts.data_crc = 0x1234;
    counts.original_size = 7;
    std::uint8_t buffer[4];
    EXPECT_EQ(jov::read_plain_tracked(buffer, 4, plain, counts), 0);
    jov::write_plain_tracked(buffer, 0, plain, counts);
    jov::TextStream text{plain, 0, 0};
    jov::write_archive_tracked(buffer, 0, text, counts);
    EXPECT_EQ(counts.data_crc, 0x1234);
    EXPECT_EQ(counts.original_size, 7u);
    EXPECT_EQ(std::ftell(plain), 0);
    std::fclose(plain);
}

TEST_F(Tracked, ShortPlainWriteEndsTheRunWithCantWrite) {
    std::FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    try {
        jov::write_plain_tracked(bytes(CHECK_INPUT), 9, read_only, counts);
        // ADD_FAILURE lets the test run on to fclose, where FAIL would return at once.
        ADD_FAILURE() << "the write did not fail";
    } catch (const jov::FatalError& error) {
        EXPECT_STREQ(error.what(), "Can't write");
    }
    EXPECT_EQ(counts.data_crc, 0);  // a failed write folds nothing
    std::fclose(read_only);
}

// The eight-bytes-at-a-time fold against the byte-wise update, on every
// length from 0 to 40 and every start alignment within a word, from
// several starting registers.
TEST_F(Tracked, FoldEqualsTheByteWiseUpdateOnEveryLengthAndAlignment) {
    // The furthest run ends at 7 + 40 = 47, inside the 64 bytes.
    std::uint8_t data[64];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (const std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0xFFFF}, std::uint16_t{0x1234}}) {
        // Eight consecutive offsets meet each alignment once, whatever address data itself has.
        for (std::size_t align = 0; align < 8; ++align) {
            for (std::size_t length = 0; length <= 40; ++length) {
                std::uint16_t want = start;
                for (std::size_t i = 0; i < length; ++i) want = jov::crc_update(want, data[align + i]);
                EXPECT_EQ(jov::crc_fold(start, data + align, length), want)
                    << "start " << start << " alignment " << align << " length " << length;
            }
        }
    }
    // The loops only show that the two updates agree; this known value would catch an error they
    // share.
    EXPECT_EQ(jov::crc_fold(0, bytes(CHECK_INPUT), 9), CHECK_CRC);
}

}  // namespace
