// The bit writer and reader: field packing across byte boundaries, the
// packed-size cap, the closing bits, and the reader's byte budget with zero
// bits after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "stream/stream.h"
#include "text/text_stream.h"

namespace {

// Collects what the bit writer sends to the fixture's archive text, decoded
// back to bytes.
class BitWriterTest : public ::testing::Test {
protected:
    // Also called by the tests themselves to start over with an empty file, fresh counts and a
    // restarted writer.
    void SetUp() override {
        archive = jov::TextStream{std::tmpfile(), 0, 0};
        counts = jov::MemberCounts{};
        // Room for 2^30 bytes keeps the cap out of reach in tests that are not about it.
        counts.original_size = 1u << 30;
        writer.start(counts, out);
    }
    void TearDown() override { std::fclose(archive.file); }

    // Returns the whole bytes written so far. Bits that do not fill a byte stay in the writer,
    // where the tests look at them afterwards. The file has been read to its end by then, so a
    // test that reads it again must rewind first.
    std::vector<std::uint8_t> written() {
        writer.flush();
        std::fflush(archive.file);
        std::rewind(archive.file);
        jov::TextStream in{archive.file, 0, 0};
        std::vector<std::uint8_t> bytes;
        for (int b; (b = jov::text_get_byte(in)) >= 0;) bytes.push_back(static_cast<std::uint8_t>(b));
        return bytes;
    }

    jov::TextStream archive{nullptr, 0, 0};
    jov::MemberCounts counts;
    // Built once from archive, which must therefore be declared before it; SetUp assigns a new
    // stream to that same object.
    jov::TextPackedOutput out{archive};
    jov::BitWriter writer;
};

TEST_F(BitWriterTest, SixteenBitFieldFromAnEmptyByteEmitsHighThenLow) {
    writer.write_bits(16, 0xA55A);
    EXPECT_EQ(written(), (std::vector<std::uint8_t>{0xA5, 0x5A}));
    // In the writer pending_bits counts the free bits of the pending byte, so 8 means that nothing
    // is waiting.
    EXPECT_EQ(writer.pending_bits, 8);
    EXPECT_EQ(writer.pending_byte & 0xFF, 0);
}

TEST_F(BitWriterTest, SixteenBitFieldWithThreeFreeBitsKeepsItsLastFiveBits) {
    writer.write_bits(5, 0x15);     // 10101, leaves 3 free bits
    writer.write_bits(16, 0xF00F);  // 111 | 10000000 | 01111
    EXPECT_EQ(written(), (std::vector<std::uint8_t>{0xAF, 0x80}));
    EXPECT_EQ(writer.pending_bits, 3);
    // The five waiting bits 01111 stand at the top of the byte, 01111000 or 0x78; the mask leaves
    // out the three free bits below them.
    EXPECT_EQ(writer.pending_byte & 0xF8, 0x78);
}

TEST_F(BitWriterTest, SevenClosingZeroBitsEmitAtMostOneByte) {
    writer.write_bits(7, 0);
    // Seven bits from an empty byte do not fill it, so nothing goes out.
    EXPECT_TRUE(written().empty());
    // With 1 to 7 bits waiting, seven more make 8 to 14, which is one full byte in every case.
    for (int pending = 1; pending <= 7; ++pending) {
        SCOPED_TRACE(pending);
        SetUp();
        writer.write_bits(pending, static_cast<std::uint16_t>((1u << pending) - 1));
        writer.write_bits(7, 0);
        const auto bytes = written();
        ASSERT_EQ(bytes.size(), 1u);
        // The byte is the pending one bits followed by zeros: for 3, 0xFF00 >> 3 is 0x1FE0, whose
        // low byte 0xE0 is 11100000.
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(0xFF00u >> pending));
        TearDown();
    }
    // The last round closed its file, so the fixture's own TearDown needs an open one.
    SetUp();
}

// Output goes on until packed_size equals original_size, and later bytes are dropped. With
// original 5 and packed 4 just one of the eight bytes goes out; with 3 and 3 none does. Eight
// bytes are more than any case has room for, so each must end up marked incompressible.
TEST_F(BitWriterTest, CapStopsTheStreamBeforeItReachesTheBytesRead) {
    struct Case {
        std::uint32_t original, packed;
        std::size_t bytes_written;
    } cases[] = {{0, 0, 0}, {5, 4, 1}, {5, 0, 5}, {3, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "original " << c.original << " packed " << c.packed);
        TearDown();
        SetUp();
        // Set after the writer was started, so this relies on the writer looking at counts at each
        // write and not at values taken by start.
        counts.original_size = c.original;
        counts.packed_size = c.packed;
        for (int i = 0; i < 8; ++i) writer.write_bits(8, static_cast<std::uint16_t>(0x41 + i));
        EXPECT_EQ(written().size(), c.bytes_written);
        EXPECT_EQ(counts.packed_size, c.packed + c.bytes_written);
        EXPECT_TRUE(counts.incompressible);
    }
}

TEST_F(BitWriterTest, RandomFieldsReadBackEqualWithinTheByteBudget) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TearDown();
        SetUp();
        std::mt19937 gen(seed);
        std::vector<std::pair<int, std::uint16_t>> fields;
        for (int i = 0; i < 5000; ++i) {
            // Widths run from 0 to 16; a field of width 0 must add nothing to the stream and read
            // back as 0.
            const int n = static_cast<int>(gen() % 17);
            const auto v = static_cast<std::uint16_t>(n == 0 ? 0 : gen() & ((1u << n) - 1));
            fields.emplace_back(n, v);
            writer.write_bits(n, v);
        }
        // Pushes out the last partial byte; without it the end of the last field could stay in the
        // writer and not be read back.
        writer.write_bits(7, 0);
        const auto bytes = written();
        ASSERT_EQ(bytes.size(), counts.packed_size);

        std::rewind(archive.file);
        jov::TextStream in{archive.file, 0, 0};
        jov::BitReader reader;
        // The packed_size that the writer counted up now serves as the reader's budget, so a wrong
        // count would also show up in the reads.
        reader.start(in, counts);
        for (const auto& [n, v] : fields) ASSERT_EQ(reader.read_bits(n, in, counts), v);
        // Past the stream: zero bits, and the budget is used up exactly.
        EXPECT_EQ(reader.read_bits(16, in, counts), 0);
        EXPECT_EQ(counts.packed_size, 0u);
    }
}

// A wide field is the parts it is made of, written one after the other:
// the same text, the same bytes past the cap dropped, the same state after.
TEST_F(BitWriterTest, WideFieldsWriteWhatTheirPartsWrite) {
    struct Outcome {
        std::vector<std::uint8_t> bytes;
        std::uint32_t packed_size;
        bool incompressible;
        std::int16_t pending_bits;
        unsigned pending;
    };
    const auto outcome = [this] {
        // Members in a braced list are evaluated from left to right, so written() flushes the
        // writer before the counts and the pending state are taken. Keep it first.
        return Outcome{written(), counts.packed_size, counts.incompressible, writer.pending_bits,
                       writer.pending_byte & 0xFFu};
    };
    // The first cap is never reached, 700 is passed in the middle of the run, and 1 and 0 drop
    // nearly everything or everything.
    for (const std::uint32_t cap : {1u << 30, 700u, 1u, 0u}) {
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "cap " << cap << " seed " << seed);
            // Wide fields of up to 48 bits, each a run of parts of 0..16 bits.
            std::mt19937 gen(seed);
            std::vector<std::vector<std::pair<int, std::uint16_t>>> fields(2000);
            for (auto& parts : fields) {
                for (int bits = 0;;) {
                    const int n = static_cast<int>(gen() % 17);
                    // The part that no longer fits is thrown away and ends the field. As a part
                    // has at most 16 bits, a field of up to 48 ends with at least 33, so 2000
                    // fields make over 8000 bytes, well past the cap of 700.
                    if (bits + n > jov::WIDE_FIELD_BITS) break;
                    bits += n;
                    parts.emplace_back(n, static_cast<std::uint16_t>(gen() & ((1u << n) - 1)));
                }
            }

            TearDown();
            SetUp();
            counts.original_size = cap;
            for (const auto& parts : fields)
                for (const auto& [n, v] : parts) writer.write_bits(n, v);
            const Outcome want = outcome();

            // The second run needs its own file, counts and writer, as the first has left all
            // three used.
            TearDown();
            SetUp();
            counts.original_size = cap;
            for (const auto& parts : fields) {
                int bits = 0;
                std::uint64_t value = 0;
                for (const auto& [n, v] : parts) {
                    // The first part ends up highest, matching the order in which write_bits sends
                    // them: 4 bits 0xA and then 8 bits 0x5C become the 12 bits 0xA5C.
                    value = (value << n) | v;
                    bits += n;
                }
                writer.write_wide_bits(bits, value);
            }
            const Outcome got = outcome();

            EXPECT_EQ(got.bytes, want.bytes);
            EXPECT_EQ(got.packed_size, want.packed_size);
            EXPECT_EQ(got.incompressible, want.incompressible);
            EXPECT_EQ(got.pending_bits, want.pending_bits);
            EXPECT_EQ(got.pending, want.pending);
        }
    }
}

// The bit reader's state and the member's budget, reading text.
struct Reader {
    jov::TextStream text{nullptr, 0, 0};
    jov::MemberCounts counts;
    jov::BitReader bits;
    std::uint16_t read_bits(int n) { return bits.read_bits(n, text, counts); }
};

// The reader over a text holding the given bytes, with the given budget.
std::FILE* start_reader(const std::vector<std::uint8_t>& bytes, std::uint32_t budget, Reader& reader) {
    // The caller closes this file, which has to stay open for as long as the reader is used.
    std::FILE* f = std::tmpfile();
    jov::TextStream out{f, 0, 0};
    // The length is passed as 16 bits, so bytes may hold at most 65535; the largest input here has
    // 40000.
    jov::text_write_bytes(bytes.data(), static_cast<std::uint16_t>(bytes.size()), out);
    std::fflush(f);
    std::rewind(f);
    reader.text = jov::TextStream{f, 0, 0};
    // The budget has to be in place before start, since the window is expected to follow it right
    // after (zero for a zero budget).
    reader.counts.packed_size = budget;
    reader.bits.start(reader.text, reader.counts);
    return f;
}

TEST(BitReader, ZeroBudgetReadsZeroBitsWithoutTouchingTheArchive) {
    Reader reader;
    std::FILE* f = start_reader({0xFF, 0xFF}, 0, reader);
    EXPECT_EQ(reader.bits.bit_window, 0);
    EXPECT_EQ(reader.read_bits(16), 0);
    // A position still at 0 shows that neither start nor the read took anything from the file.
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
}

TEST(BitReader, OneByteBudgetGivesThatByteThenZeros) {
    Reader reader;
    std::FILE* f = start_reader({0xC3, 0xFF}, 1, reader);
    EXPECT_EQ(reader.read_bits(0), 0);
    EXPECT_EQ(reader.read_bits(4), 0xC);
    // The low half of 0xC3 is followed by four zero bits, 0011 0000; the 0xFF behind it lies
    // outside the budget and must not show.
    EXPECT_EQ(reader.read_bits(8), 0x30);
    EXPECT_EQ(reader.read_bits(16), 0);
    std::fclose(f);
}

TEST(BitReader, BudgetBeyondTheTextReadsOneBitsAndStillCountsDown) {
    Reader reader;
    std::FILE* f = start_reader({0x00}, 4, reader);
    EXPECT_EQ(reader.read_bits(8), 0x00);
    // The text has ended after one byte, but three bytes of budget remain: they read as 24 one
    // bits, here 16 and then 8, each byte still counted. Zeros come only once the budget is gone.
    EXPECT_EQ(reader.read_bits(16), 0xFFFF);
    EXPECT_EQ(reader.read_bits(8), 0xFF);
    EXPECT_EQ(reader.counts.packed_size, 0u);
    EXPECT_EQ(reader.read_bits(16), 0);
    std::fclose(f);
}

// The cursor reads ahead in whole bytes and gives them back on save: after
// any run of reads, the bit reader and its text must be exactly where
// read_bits alone leaves them. Runs stop anywhere, also beyond the budget,
// and cross text blocks and shift characters.
TEST(BitCursor, LeavesTheReaderAndTheTextWhereReadBitsDoes) {
    std::mt19937 gen(5);
    std::vector<std::uint8_t> bytes(40000);
    // About a third of the bytes take any value and the rest are letters a to d, so the text mixes
    // both kinds.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen() % 3 == 0 ? gen() : 'a' + gen() % 4);
    // Less than the text holds, so reading over the budget would give real bytes where zeros are
    // due.
    constexpr std::uint32_t BUDGET = 30000;
    struct State {
        std::vector<unsigned> values;
        std::uint32_t packed_size;
        std::uint16_t bit_window;
        std::int16_t pending_bits;
        unsigned pending;
        int next_byte;
    };
    // Taking the state uses the reader up: next_byte is read from the text to show where it
    // stands, which moves it on. So it comes after all reads and before the file is closed.
    const auto state_after = [](Reader& reader, std::vector<unsigned> values) {
        // In the reader pending_bits counts the bits still unread, the low ones of pending_byte;
        // the bits above them are masked off and not compared.
        const unsigned pending = reader.bits.pending_byte & ((1u << reader.bits.pending_bits) - 1);
        return State{
            std::move(values), reader.counts.packed_size,      reader.bits.bit_window, reader.bits.pending_bits,
            pending,           jov::text_get_byte(reader.text)};
    };
    // With 0 reads a cursor is made and saved without being used, which must change nothing.
    for (const int reads : {0, 1, 2, 7, 100, 5000, 9000, 14000, 20000}) {
        SCOPED_TRACE(reads);
        // Seeded with the run's length, so each run has its own widths and gives the same ones
        // every time. The generator goes on below to choose the part sizes.
        std::mt19937 widths(static_cast<std::uint32_t>(reads));
        std::vector<int> n(static_cast<std::size_t>(reads));
        for (auto& w : n) w = static_cast<int>(widths() % 17);

        Reader reader;
        std::FILE* f = start_reader(bytes, BUDGET, reader);
        std::vector<unsigned> by_read_bits;
        for (const int w : n) by_read_bits.push_back(reader.read_bits(w));
        const State want = state_after(reader, by_read_bits);
        std::fclose(f);

        reader = Reader{};
        f = start_reader(bytes, BUDGET, reader);
        std::vector<unsigned> by_cursor;
        {
            jov::BitCursor cursor(reader.text, reader.bits, reader.counts);
            for (const int w : n) by_cursor.push_back(cursor.read(w));
            // Has to come before state_after, which looks at the reader and the text and not at
            // the cursor.
            cursor.save();
        }
        const State got = state_after(reader, by_cursor);
        std::fclose(f);

        // The same reads by one cursor after another, each saved before
        // the next begins: a cursor goes on with the run the one before it
        // left.
        reader = Reader{};
        f = start_reader(bytes, BUDGET, reader);
        std::vector<unsigned> by_cursors;
        for (std::size_t done = 0; done < n.size();) {
            // Parts of 1 to 1500 reads, the last cut to what is left, so that cursors hand over at
            // varying bit positions.
            const std::size_t part = std::min<std::size_t>(n.size() - done, 1 + widths() % 1500);
            jov::BitCursor cursor(reader.text, reader.bits, reader.counts);
            for (std::size_t k = done; k < done + part; ++k) by_cursors.push_back(cursor.read(n[k]));
            cursor.save();
            done += part;
        }
        const State got_in_parts = state_after(reader, by_cursors);
        std::fclose(f);

        // Both cursor runs are held against the plain read_bits run, so a failure only in the
        // second points to the handover between cursors.
        for (const State* s : {&got, &got_in_parts}) {
            EXPECT_EQ(s->values, want.values);
            EXPECT_EQ(s->packed_size, want.packed_size);
            EXPECT_EQ(s->bit_window, want.bit_window);
            EXPECT_EQ(s->pending_bits, want.pending_bits);
            EXPECT_EQ(s->pending, want.pending);
            EXPECT_EQ(s->next_byte, want.next_byte);
        }
    }
}

}  // namespace
