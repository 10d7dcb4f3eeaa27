// The seven-bit transport: byte encoding and decoding, line structure,
// passing over code characters, and finding and echoing the title line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "text/text_stream.h"
#include "test_util.h"

namespace {

using jov::SHIFT_NONE;
using jov::TextStream;
using jov_test::ScratchDir;
using jov_test::TextEncoder;

// A TextStream over an anonymous temporary file, closed when it goes.
struct TempStream {
    TextStream s{std::tmpfile(), 0, 0};
    TempStream(int shift = 0, int column = 0) {
        if (s.file == nullptr) throw std::runtime_error("tmpfile failed");
        s.shift = static_cast<std::uint8_t>(shift);
        s.column = static_cast<std::int8_t>(column);
    }
    // A stream to read text from, positioned at its start.
    static TempStream holding(const std::string& text, int shift = 0) {
        TempStream t(shift);
        std::fwrite(text.data(), 1, text.size(), t.s.file);
        std::rewind(t.s.file);
        return t;
    }
    TempStream(TempStream&& other) noexcept : s(other.s) { other.s.file = nullptr; }
    ~TempStream() {
        if (s.file != nullptr) std::fclose(s.file);
    }
    // Everything written so far; the write position is kept.
    std::string text() {
        std::fflush(s.file);
        const long end = std::ftell(s.file);
        std::string out(static_cast<std::size_t>(end), '\0');
        std::rewind(s.file);
        const std::size_t got = std::fread(out.data(), 1, out.size(), s.file);
        out.resize(got);
        std::fseek(s.file, end, SEEK_SET);
        return out;
    }
    long position() { return std::ftell(s.file); }
};

// The test encoder's notion of a starting shift.
int encoder_shift(int shift) { return shift == SHIFT_NONE ? TextEncoder::NO_SHIFT : shift; }

bool is_archive_character(char c) { return (c >= '!' && c <= '~') || c == '\n'; }

std::vector<int> decode_all(TextStream& in) {
    std::vector<int> out;
    for (int b; (b = jov::text_get_byte(in)) >= 0;) out.push_back(b);
    return out;
}

std::uint32_t next_random(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

constexpr int START_SHIFTS[] = {0, 1, 2, SHIFT_NONE};

// ---------------------------------------------------------------- encoding

TEST(TextEncode, WorkedExampleFromShiftZero) {
    struct Step {
        int byte;
        int shift_after;
        const char* chars;
    };
    const Step steps[] = {
        {0, 0, "$"}, {65, 0, "e"}, {91, 1, "\"5"}, {74, 1, "$"}, {32, 0, "!D"}, {255, 2, "#~"},
    };
    TempStream out;
    std::string expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.byte);
        jov::text_put_byte(step.byte, out.s);
        expected += step.chars;
        EXPECT_EQ(out.text(), expected);
        EXPECT_EQ(out.s.shift, step.shift_after);
    }
    EXPECT_EQ(out.text(), "$e\"5$!D#~");
    EXPECT_EQ(out.s.column, 9);
}

TEST(TextEncode, ForcedBytesAlwaysAnnounceTheirShift) {
    TempStream out;
    for (int b : {22, 80, 200, 0}) jov::text_put_byte_forced(b, out.s);
    EXPECT_EQ(out.text(), "!:\"*#G!$");

    // After a forced byte its shift is in force for the unforced bytes after it.
    TempStream next;
    jov::text_put_byte_forced(80, next.s);
    EXPECT_EQ(next.s.shift, 1);
    jov::text_put_byte(80, next.s);
    jov::text_put_byte(90, next.s);
    EXPECT_EQ(next.text(), "\"**4");
}

TEST(TextEncode, ShiftChoiceAtRangeEdges) {
    struct Case {
        int shift;
        int byte;
        const char* chars;
        int shift_after;
    };
    const Case cases[] = {
        {0, 90, "~", 0},
        {0, 91, "\"5", 1},
        {0, 74, "n", 0},
        {0, 164, "\"~", 1},
        {0, 165, "#$", 2},
        {1, 74, "$", 1},
        {1, 73, "!m", 0},
        {1, 164, "~", 1},
        {1, 165, "#$", 2},
        {2, 74, "\"$", 1},
        {2, 73, "!m", 0},
        {2, 165, "$", 2},
        {2, 164, "\"~", 1},
        {SHIFT_NONE, 73, "!m", 0},
        {SHIFT_NONE, 74, "\"$", 1},
        {SHIFT_NONE, 90, "\"4", 1},
        {SHIFT_NONE, 165, "#$", 2},
        {SHIFT_NONE, 0, "!$", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << c.shift << " byte " << c.byte);
        TempStream out(c.shift);
        jov::text_put_byte(c.byte, out.s);
        EXPECT_EQ(out.text(), c.chars);
        EXPECT_EQ(out.s.shift, c.shift_after);
    }
}

// The library's encoder against the test-side one, on seeded data that mixes
// forced and unforced bytes, from every starting shift and several columns.
TEST(TextEncode, AgreesWithIndependentEncoder) {
    for (int shift : START_SHIFTS) {
        for (int column : {0, 1, 58, 59}) {
            const std::uint32_t seed =
                977u * static_cast<std::uint32_t>(shift + 1) + static_cast<std::uint32_t>(column);
            SCOPED_TRACE(testing::Message() << "shift " << shift << " column " << column << " seed " << seed);
            std::uint32_t x = seed;
            TempStream out(shift, column);
            TextEncoder model(encoder_shift(shift), column);
            for (int i = 0; i < 3000; ++i) {
                const std::uint32_t r = next_random(x);
                // Bytes clustered at the shift boundaries as well as spread out.
                const int byte =
                    (r & 3) == 0 ? static_cast<int>(70 + (r >> 8) % 25) : static_cast<int>((r >> 8) & 0xFF);
                if ((r >> 20) % 5 == 0) {
                    jov::text_put_byte_forced(byte, out.s);
                    model.put_forced(static_cast<std::uint8_t>(byte));
                } else {
                    jov::text_put_byte(byte, out.s);
                    model.put(static_cast<std::uint8_t>(byte));
                }
            }
            ASSERT_EQ(out.text(), model.text());
            EXPECT_EQ(out.s.shift, model.shift());
            EXPECT_EQ(out.s.column, model.column());
        }
    }
}

TEST(TextEncode, LineEndFollowsEverySixtiethCharacter) {
    TempStream out;
    for (int i = 0; i < 60; ++i) jov::text_put_byte(0, out.s);
    EXPECT_EQ(out.text(), std::string(60, '$') + "\n");
    EXPECT_EQ(out.s.column, 0);
    jov::text_put_byte(1, out.s);
    EXPECT_EQ(out.text(), std::string(60, '$') + "\n%");
    EXPECT_EQ(out.s.column, 1);
}

TEST(TextEncode, ShiftCharacterCanEndALine) {
    TempStream out(0, 59);
    jov::text_put_byte(91, out.s);
    EXPECT_EQ(out.text(), "\"\n5");
    EXPECT_EQ(out.s.column, 1);
}

TEST(TextEncode, OutputIsPrintableInLinesOfSixty) {
    std::uint32_t x = 4242;
    TempStream out;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t r = next_random(x);
        if (r & 1) {
            jov::text_put_byte_forced(static_cast<int>(r >> 24), out.s);
        } else {
            jov::text_put_byte(static_cast<int>(r >> 24), out.s);
        }
    }
    const std::string text = out.text();
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_TRUE(is_archive_character(text[i])) << "character " << int(text[i]) << " at " << i;
        if (text[i] == '\n') {
            ASSERT_EQ(i - line_start, 60u) << "line ending at " << i;
            line_start = i + 1;
        }
    }
    EXPECT_LT(text.size() - line_start, 60u);
    EXPECT_EQ(static_cast<std::size_t>(out.s.column), text.size() - line_start);
}

// n forced bytes take 2n characters plus the line ends due, whatever their
// values, so a header rewritten from the same column lands on the same text.
TEST(TextEncode, ForcedRunTakesTwoCharactersPerByte) {
    for (int column : {0, 1, 30, 58, 59}) {
        for (int n : {1, 29, 30, 31, 100}) {
            SCOPED_TRACE(testing::Message() << "column " << column << " n " << n);
            std::vector<std::string> texts;
            for (std::uint32_t seed : {1u, 2u, 3u}) {
                const std::string bytes = jov_test::random_bytes(static_cast<std::size_t>(n), seed);
                TempStream out(static_cast<int>(seed % 3), column);  // any shift before the run
                const auto data = jov_test::to_bytes(bytes);
                EXPECT_EQ(jov::text_write_bytes_forced(data.data(), static_cast<std::uint16_t>(n), out.s), n);
                const std::string text = out.text();
                const int line_ends = (column + 2 * n) / 60;
                EXPECT_EQ(text.size(), static_cast<std::size_t>(2 * n + line_ends));
                EXPECT_EQ(out.s.column, (column + 2 * n) % 60);
                // Every byte decodes alone, from any shift the reader is in.
                TempStream in = TempStream::holding(text, 2);
                std::vector<int> expected(data.begin(), data.end());
                EXPECT_EQ(decode_all(in.s), expected);
                std::string breaks;
                for (char c : text) breaks.push_back(c == '\n' ? '\n' : '.');
                texts.push_back(breaks);
            }
            EXPECT_EQ(texts[0], texts[1]);
            EXPECT_EQ(texts[0], texts[2]);
        }
    }
}

// ---------------------------------------------------------------- decoding

TEST(TextCodec, EveryByteRoundTripsFromEveryShift) {
    for (int shift : START_SHIFTS) {
        for (int b = 0; b < 256; ++b) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << " byte " << b);
            TempStream out(shift);
            const std::vector<int> bytes = {b, 255 - b, b, (b + 1) & 0xFF, b};
            jov::text_put_byte(bytes[0], out.s);
            jov::text_put_byte(bytes[1], out.s);
            jov::text_put_byte_forced(bytes[2], out.s);
            jov::text_put_byte(bytes[3], out.s);
            jov::text_put_byte_forced(bytes[4], out.s);
            const std::string text = out.text();
            for (char c : text) ASSERT_TRUE(is_archive_character(c)) << int(c);
            // From SHIFT_NONE the first byte announces its shift, so any
            // shift the reader starts in gives the same bytes.
            const std::vector<int> reader_shifts =
                shift == SHIFT_NONE ? std::vector<int>{0, 1, 2} : std::vector<int>{shift};
            for (int reader_shift : reader_shifts) {
                TempStream in = TempStream::holding(text, reader_shift);
                EXPECT_EQ(decode_all(in.s), bytes);
            }
        }
    }
}

TEST(TextCodec, BlockTransfersRoundTrip) {
    const std::string plain = jov_test::skewed_bytes(20000, 7) + jov_test::random_bytes(5000, 8);
    const auto data = jov_test::to_bytes(plain);
    TempStream out;
    EXPECT_EQ(jov::text_write_bytes(data.data(), static_cast<std::uint16_t>(data.size()), out.s), data.size());
    const std::string text = out.text();
    TextEncoder model;
    model.put_all(plain);
    EXPECT_EQ(text, model.text());
    TempStream in = TempStream::holding(text);
    std::vector<std::uint8_t> back(data.size() + 3, 0);
    EXPECT_EQ(jov::text_read_bytes(back.data(), static_cast<std::uint16_t>(back.size()), in.s), back.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // Bytes past the end of the text read as 255.
    EXPECT_EQ(back[data.size()], 255);
    EXPECT_EQ(back[data.size() + 2], 255);
}

// The block encoder against the independent one, plain and forced, from
// every shift and from columns at both ends of a line, on lengths around
// a line and around the encoder's own chunk of 8192 bytes.
TEST(TextEncode, BlockWritesAgreeWithIndependentEncoder) {
    const std::string plain = jov_test::skewed_bytes(6000, 3) + jov_test::random_bytes(3000, 4);
    for (const bool forced : {false, true}) {
        for (int shift : START_SHIFTS) {
            for (int column : {0, 1, 58, 59}) {
                for (const std::size_t length :
                     {std::size_t{1}, std::size_t{59}, std::size_t{61}, std::size_t{4096}, std::size_t{8191},
                      std::size_t{8192}, std::size_t{8193}, std::size_t{9000}}) {
                    SCOPED_TRACE(testing::Message() << "forced " << forced << " shift " << shift << " column " << column
                                                    << " length " << length);
                    const auto data = jov_test::to_bytes(plain.substr(0, length));
                    TempStream out(shift, column);
                    const auto n = static_cast<std::uint16_t>(data.size());
                    if (forced) {
                        jov::text_write_bytes_forced(data.data(), n, out.s);
                    } else {
                        jov::text_write_bytes(data.data(), n, out.s);
                    }
                    TextEncoder model(encoder_shift(shift), column);
                    model.put_all(plain.substr(0, length), forced);
                    ASSERT_EQ(out.text(), model.text());
                    EXPECT_EQ(out.s.shift, model.shift());
                    EXPECT_EQ(out.s.column, model.column());
                }
            }
        }
    }
}

// Characters made apart from a stream, in pieces, and then written in lines
// from a column give the text that writing the bytes there gives, and
// leave the same shift and column.
TEST(TextEncode, CodesMadeApartAndWrittenLaterAgreeWithWritingTheBytes) {
    const std::string plain = jov_test::random_bytes(20000, 5) + jov_test::skewed_bytes(9000, 6);
    for (int shift : START_SHIFTS) {
        for (int column : {0, 1, 30, 59}) {
            for (const std::size_t piece : {std::size_t{1}, std::size_t{61}, std::size_t{8192}}) {
                SCOPED_TRACE(testing::Message() << "shift " << shift << " column " << column << " piece " << piece);
                TempStream direct(shift, column);
                TempStream apart(shift, column);
                std::string codes;
                auto codes_shift = static_cast<std::uint8_t>(shift);
                const auto data = jov_test::to_bytes(plain);
                for (std::size_t at = 0; at < data.size(); at += piece) {
                    const auto n = static_cast<std::uint16_t>(std::min(piece, data.size() - at));
                    jov::text_write_bytes(data.data() + at, n, direct.s);
                    codes_shift = jov::text_encode_codes(data.data() + at, n, codes_shift, codes);
                }
                EXPECT_EQ(codes.find('\n'), std::string::npos);
                jov::text_write_codes(codes, codes_shift, apart.s);
                ASSERT_EQ(apart.text(), direct.text());
                EXPECT_EQ(apart.s.shift, direct.s.shift);
                EXPECT_EQ(apart.s.column, direct.s.column);
            }
        }
    }
}

// Reading what is there stops at the end of the text and says how much it
// got; the text here spans several of the stream's read blocks.
TEST(TextDecode, ReadAvailableStopsAtTheEndOfTheText) {
    const std::string plain = jov_test::random_bytes(30000, 9);
    TextEncoder model;
    model.put_all(plain);
    TempStream in = TempStream::holding(model.text());
    std::vector<std::uint8_t> back(plain.size() + 10, 0);
    EXPECT_EQ(jov::text_read_available(back.data(), 20000, in.s), 20000);
    EXPECT_FALSE(jov::text_ended(in.s));
    EXPECT_EQ(jov::text_read_available(back.data() + 20000, 10010, in.s), 10000);
    EXPECT_TRUE(jov::text_ended(in.s));
    EXPECT_EQ(std::string(back.begin(), back.begin() + 30000), plain);
}

TEST(TextDecode, IgnoresNoiseCharactersAnywhere) {
    const std::string noise = std::string("\r\n \t\x7f\x80\xc8\xff\x01\x1f\x20", 11) + std::string(1, '\0');
    std::uint32_t x = 99;
    TempStream out;
    std::vector<int> bytes;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t r = next_random(x);
        bytes.push_back(static_cast<int>(r >> 24));
        (r & 4) ? jov::text_put_byte_forced(bytes.back(), out.s) : jov::text_put_byte(bytes.back(), out.s);
    }
    const std::string clean = out.text();
    // Noise after every character: between every shift character and its
    // code character, and in runs of one to three.
    std::string noisy;
    std::size_t k = 0;
    for (char c : clean) {
        noisy.push_back(c);
        for (std::size_t j = 0; j <= k % 3; ++j) noisy.push_back(noise[(k + j) % noise.size()]);
        ++k;
    }
    TempStream in = TempStream::holding(noisy);
    EXPECT_EQ(decode_all(in.s), bytes);
}

TEST(TextDecode, LastOfSeveralShiftCharactersCounts) {
    struct Case {
        const char* text;
        int byte;
        int shift_after;
    };
    const Case cases[] = {
        {"!\"#$", 165, 2}, {"#\"!$", 0, 0}, {"#!\"$", 74, 1}, {"!!!\"\"~", 164, 1}, {"\"\r\n#~", 255, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempStream in = TempStream::holding(c.text);
        EXPECT_EQ(jov::text_get_byte(in.s), c.byte);
        EXPECT_EQ(in.s.shift, c.shift_after);
        EXPECT_EQ(jov::text_get_byte(in.s), -1);
    }
}

TEST(TextDecode, ShiftBeforeEndOfFileStaysSet) {
    TempStream in = TempStream::holding("$\"\n");
    EXPECT_EQ(jov::text_get_byte(in.s), 0);
    EXPECT_EQ(jov::text_get_byte(in.s), -1);
    EXPECT_EQ(in.s.shift, 1);
    EXPECT_EQ(jov::text_get_byte(in.s), -1);
}

// ---------------------------------------------------------------- skipping

TEST(TextSkip, CountsOnlyCodeCharacters) {
    struct Case {
        const char* text;
        std::uint16_t count;
        std::uint16_t result;
        int next_byte;  // what text_get_byte gives afterwards, in shift 0
    };
    const Case cases[] = {
        {"$%&", 2, 0, 2},                  // two code characters, then '&'
        {"\"$#%'", 2, 0, 3},               // shift characters pass uncounted and unapplied
        {"$ \n\t\r\x80%\x7f&'", 3, 0, 3},  // noise is not counted
        {"$%!", 5, 3, -1},                 // text ends: three still missing
        {"", 1, 1, -1},
        {"!\"#", 1, 1, -1},  // shift characters alone are nothing to skip
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempStream in = TempStream::holding(c.text);
        EXPECT_EQ(jov::text_skip_codes(in.s, c.count), c.result);
        EXPECT_EQ(in.s.shift, 0);
        EXPECT_EQ(jov::text_get_byte(in.s), c.next_byte);
    }
}

TEST(TextSkip, ZeroCountReadsNothing) {
    TempStream in = TempStream::holding("$%&");
    EXPECT_EQ(jov::text_skip_codes(in.s, 0), 0);
    EXPECT_EQ(in.position(), 0);
    EXPECT_EQ(jov::text_get_byte(in.s), 0);
}

// Skipping n encoded bytes stops right before the next forced byte.
TEST(TextSkip, PassesOverEncodedBytesToTheNextForcedByte) {
    const std::string data = jov_test::random_bytes(3000, 5);
    TextEncoder model;
    model.put_all(data);
    model.put_forced(0xAB);
    TempStream in = TempStream::holding(model.text());
    EXPECT_EQ(jov::text_skip_codes(in.s, 3000), 0);
    EXPECT_EQ(jov::text_get_byte(in.s), 0xAB);
}

// ---------------------------------------------------------------- title line

class TextOpenTest : public testing::Test {
protected:
    // Opens a file holding text for reading; returns text_open's result and
    // leaves the title line found in found and as the program shows it in
    // echo. Opening itself writes nothing on the error stream.
    int open_holding(const std::string& text) {
        jov_test::write_file(dir / "arc", text);
        testing::internal::CaptureStderr();
        found = jov::TitleLine{};
        const int result = jov::text_open(in, (dir / "arc").c_str(), nullptr, nullptr, &found);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        echo = result > 0 ? found.shown() : "";
        return result;
    }
    void TearDown() override {
        if (in.file != nullptr) jov::text_close(in);
    }
    ScratchDir dir;
    TextStream in{nullptr, 7, 7};
    jov::TitleLine found;
    std::string echo;
};

TEST_F(TextOpenTest, FindsTheTitleLine) {
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::string echo;
        int first_byte;
    };
    const std::string title = "JOV e-mailable archive: t.arc";
    const Case cases[] = {
        {"comma first in file", ",T\n$", 1, "\nT\n\n", 0},
        {"mail headers and note first", "From: a@b\nSubject: x\n\nHello, here it is.\n," + title + "\n%", 1,
         "\n" + title + "\n\n", 1},
        {"comma after a blank is not a title", " ,x\n,T\n&", 1, "\nT\n\n", 2},
        {"comma within a line is not a title", "a,b\n,T\n'", 1, "\nT\n\n", 3},
        {"CR LF line ends", "note\r\n,T\r\n$\r\n", 1, "\nT\r\n\n", 0},
        {"empty title", ",\n$", 1, "\n\n\n", 0},
        {"control bytes in the title",
         ",a\x01"
         "b\tc\x7f\r\n$",
         1, "\na?b?c?\r\n\n", 0},
        {"file ends after the comma", ",", 1, "\n\n", -1},
        {"empty file", "", -1, "", -1},
        {"only line ends", "\n\n\r\n\n", -1, "", -1},
        {"comma only after blanks", " ,x\n\t,y\n", -1, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_holding(c.text), c.result);
        ASSERT_NE(in.file, nullptr);
        EXPECT_EQ(in.shift, 0);
        EXPECT_EQ(in.column, 0);
        EXPECT_EQ(echo, c.echo);
        EXPECT_EQ(jov::text_get_byte(in), c.first_byte);
        jov::text_close(in);
    }
}

TEST_F(TextOpenTest, EchoesTitleBetweenEmptyLines) {
    EXPECT_EQ(open_holding(",JOV e-mailable archive: A.TXT\n"), 1);
    EXPECT_EQ(echo, "\nJOV e-mailable archive: A.TXT\n\n");
}

// The title itself is the line's text without its line end, control bytes
// as they are, a NUL byte too.
TEST_F(TextOpenTest, GivesTheTitleWithoutItsLineEnd) {
    struct Case {
        std::string text;
        std::string title;
        std::string shown;
    };
    const Case cases[] = {
        {",T\n$", "T", "\nT\n\n"},
        {",T\r\n$", "T", "\nT\r\n\n"},
        {",T\r$", "T", "\nT\n\n"},
        {",a\x01"
         "b\n",
         "a\x01"
         "b",
         "\na?b\n\n"},
        {std::string(",a\0b\n", 5), std::string("a\0b", 3), "\na?b\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(open_holding(c.text), 1);
        EXPECT_EQ(found.title(), c.title);
        EXPECT_EQ(echo, c.shown);
        jov::text_close(in);
    }
}

// A title of more than 79 characters: the echo shows 79 of them and decoding
// starts on the next line, not inside the rest of the title.
TEST_F(TextOpenTest, LongTitleIsCutInTheEchoAndPassedOver) {
    for (std::size_t length : {78u, 79u, 80u, 81u, 300u}) {
        SCOPED_TRACE(length);
        std::string title;
        for (std::size_t i = 0; i < length; ++i) title.push_back(static_cast<char>('a' + i % 26));
        EXPECT_EQ(open_holding("," + title + "\n!%\n"), 1);
        const std::string shown = length <= 78 ? title + "\n" : title.substr(0, 79);
        EXPECT_EQ(echo, "\n" + shown + "\n");
        EXPECT_EQ(jov::text_get_byte(in), 1);
        EXPECT_EQ(jov::text_get_byte(in), -1);
        jov::text_close(in);
    }
}

TEST_F(TextOpenTest, LongTitleAtEndOfFile) {
    EXPECT_EQ(open_holding("," + std::string(100, 'x')), 1);
    EXPECT_EQ(echo, "\n" + std::string(79, 'x') + "\n");
    EXPECT_EQ(jov::text_get_byte(in), -1);
}

// The next archive's title line in the same text is found, returned and
// not written anywhere; after the last one there is none.
TEST_F(TextOpenTest, GivesTheNextTitleLineQuietly) {
    EXPECT_EQ(open_holding(",T\n$\nnote\n,JOV e-mailable archive: u.arc\r\n%\n"), 1);
    EXPECT_EQ(jov::text_get_byte(in), 0);
    testing::internal::CaptureStderr();
    jov::TitleLine next;
    EXPECT_EQ(jov::text_open_next(in, next), 1);
    EXPECT_EQ(next.title(), "JOV e-mailable archive: u.arc");
    EXPECT_EQ(next.shown(), "\nJOV e-mailable archive: u.arc\r\n\n");
    EXPECT_EQ(jov::text_get_byte(in), 1);
    std::string title = "kept";
    EXPECT_EQ(jov::text_open_next(in, title), -1);
    EXPECT_EQ(title, "kept");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TextOpenTest, MissingFileIsNotOpened) {
    EXPECT_EQ(jov::text_open(in, (dir / "none").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(in.file, nullptr);
}

TEST_F(TextOpenTest, WritesTitleLineAndRefusesAnExistingFile) {
    TextStream out{nullptr, 9, 9};
    const auto path = dir / "new.tmp";
    ASSERT_EQ(jov::text_open(out, path.c_str(), "JOV e-mailable archive: ", "x.arc"), 1);
    EXPECT_EQ(out.shift, 0);
    EXPECT_EQ(out.column, 0);
    jov::text_put_byte(0, out);
    EXPECT_EQ(out.column, 1);  // the title line is not counted
    EXPECT_EQ(jov::text_close(out), 0);
    EXPECT_EQ(out.file, nullptr);
    EXPECT_EQ(jov_test::read_file(path), ",JOV e-mailable archive: x.arc\n$");

    // The new archive is always a fresh file: an existing one is left alone.
    EXPECT_EQ(jov::text_open(out, path.c_str(), "T", "y"), 0);
    EXPECT_EQ(out.file, nullptr);
    EXPECT_EQ(jov_test::read_file(path), ",JOV e-mailable archive: x.arc\n$");
}

TEST(TextClose, ReportsAFailedClose) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    TextStream out{full, 0, 0};
    for (int i = 0; i < 100; ++i) jov::text_put_byte(i, out);
    EXPECT_EQ(jov::text_close(out), -1);
}

// A CR LF title line cut by the echo between its '\r' and its '\n': the
// '\r' is the line's own end, not a control byte of the title.
TEST_F(TextOpenTest, CutBetweenCarriageReturnAndLineFeed) {
    const std::string title(78, 't');
    EXPECT_EQ(open_holding("," + title + "\r\n!%\r\n"), 1);
    EXPECT_EQ(echo, "\n" + title + "\r\n");
    EXPECT_EQ(jov::text_get_byte(in), 1);
    jov::text_close(in);
    // A '\r' as the 79th character of a longer line is the title's own.
    EXPECT_EQ(open_holding("," + title + "\rxyz\n!%\n"), 1);
    EXPECT_EQ(echo, "\n" + title + "?\n");
    EXPECT_EQ(jov::text_get_byte(in), 1);
}

}  // namespace
