// Member headers and whole-member transfer: the header's byte layout,
// reading and verifying headers, skipping and copying members; and the
// wildcard rule that selects members by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "archive/archive.h"
#include "text/text_stream.h"
#include "test_util.h"

namespace {

using jov_test::MemberSpec;
using jov_test::TextEncoder;

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::FILE* file_holding(const std::string& text) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) throw std::runtime_error("tmpfile failed");
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

std::string text_of(std::FILE* f) {
    std::fflush(f);
    const long end = std::ftell(f);
    std::string out(static_cast<std::size_t>(end), '\0');
    std::rewind(f);
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fseek(f, end, SEEK_SET);
    return out;
}

// Code text of an archive made of these members (no title line): what
// the archive being read holds once the title line is behind it.
std::string code_text(const std::vector<MemberSpec>& members, const jov_test::ArchiveOptions& options = {}) {
    return jov_test::code_text_of(jov_test::build_archive(members, options));
}

class MemberTest : public testing::Test {
protected:
    void SetUp() override {
        archive_written = {std::tmpfile(), 0, 0};
        ASSERT_NE(archive_written.file, nullptr);
    }
    void TearDown() override {
        for (std::FILE** f : {&archive_read.file, &archive_written.file}) {
            if (*f != nullptr) std::fclose(*f);
            *f = nullptr;
        }
    }
    void read_from(const std::string& text) {
        if (archive_read.file != nullptr) std::fclose(archive_read.file);
        archive_read = {file_holding(text), 0, 0};
    }
    // Reads the next header, expecting a fatal error; returns its message.
    std::string fatal_message_of_read() {
        try {
            jov::read_member_header(run.in, run.header, run.counts);
        } catch (const jov::FatalError& error) {
            return error.what();
        }
        ADD_FAILURE() << "no fatal error";
        return {};
    }
    jov::TextStream archive_read{nullptr, 0, 0};
    jov::TextStream archive_written{nullptr, 0, 0};
    // What the member steps change: the two texts, the header image and
    // the counts of the member in hand.
    struct MemberSteps {
        jov::TextStream& in;
        jov::TextStream& out;
        jov::MemberHeader header;
        jov::MemberCounts counts;
    } run{archive_read, archive_written, {}, {}};
};

// ---------------------------------------------------------------- layout

TEST_F(MemberTest, HeaderFieldsAreLittleEndian) {
    run.header.image.fill(0xEE);
    run.header.put_field(5, 4, 300);
    EXPECT_EQ(run.header.image[5], 0x2C);
    EXPECT_EQ(run.header.image[6], 0x01);
    EXPECT_EQ(run.header.image[7], 0x00);
    EXPECT_EQ(run.header.image[8], 0x00);
    EXPECT_EQ(run.header.image[4], 0xEE);
    EXPECT_EQ(run.header.image[9], 0xEE);
    EXPECT_EQ(run.header.get_field(5, 4), 300u);

    run.header.put_field(9, 4, 0x12345678);
    EXPECT_EQ(run.header.get_field(9, 4), 0x12345678u);
    EXPECT_EQ(run.header.image[9], 0x78);
    EXPECT_EQ(run.header.image[12], 0x12);
    // A two-byte field takes the low bytes and leaves its neighbour alone.
    run.header.put_field(22, 2, 0xABCD1234);
    EXPECT_EQ(run.header.get_field(22, 2), 0x1234u);
    EXPECT_EQ(run.header.image[24], 0xEE);
    EXPECT_EQ(run.header.get_field(22, 1), 0x34u);
}

TEST_F(MemberTest, ChecksumCoversHeaderSizeBytes) {
    run.header.image.fill(0);
    run.header.image[0] = 200;
    run.header.image[1] = 100;
    run.header.image[2] = 1;
    run.header.image[3] = 99;  // beyond header_size: not summed
    run.header.size = 3;
    EXPECT_EQ(run.header.checksum(), 45);  // 301 modulo 256
}

// The header of a stored member "a" of 300 bytes with CRC 0x1234, byte by
// byte: size, checksum, method, packed size, original size, time stamp,
// attribute, level, name length, name, CRC, operating system, next size.
const std::string HEADER_OF_A =
    bytes_of({0x1A, 0xA1, '-', 'l', 'h', '0',  '-',  0x2C, 0x01, 0,    0,    0x2C, 0x01, 0,
              0,    0,    0,   0,   0,   0x20, 0x01, 0x01, 'a',  0x34, 0x12, 0x20, 0,    0});

TEST_F(MemberTest, WrittenHeaderHasTheFieldLayout) {
    // The header state as the adding step leaves it before the final write.
    run.header.image.fill(0xEE);
    std::memcpy(run.header.image.data(), "-lh0-", 5);
    run.header.put_field(5, 4, 300);
    run.header.put_field(9, 4, 300);
    run.header.put_field(13, 4, 0);
    run.header.image[17] = 0x20;
    run.header.image[18] = 0x01;
    run.header.image[19] = 1;
    run.header.image[20] = 'a';
    run.header.image[23] = 0x20;
    run.header.put_field(24, 2, 0);
    run.header.size = 26;
    run.header.crc = 0x1234;
    jov::write_member_header(run.out, run.header);

    const std::string text = text_of(archive_written.file);
    EXPECT_EQ(text.size(), 2 * HEADER_OF_A.size());  // two characters a byte
    EXPECT_EQ(jov_test::decode_codes(text), HEADER_OF_A);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        EXPECT_TRUE(text[i] >= '!' && text[i] <= '#') << "no shift character at " << i;
    }
    // The test-side builder lays headers out the same way.
    MemberSpec a{.name = "a", .data = std::string(300, 'x'), .crc = 0x1234};
    EXPECT_EQ(jov_test::header_bytes(a), HEADER_OF_A);
}

// The steps that make a new header give the same bytes: a provisional
// header over a used image, stored, then finished with its sizes and CRC.
TEST_F(MemberTest, ProvisionalThenFinishedHeaderHasTheFieldLayout) {
    run.header.image.fill(0xEE);
    run.header.put_name("a");
    run.header.begin_provisional();
    EXPECT_EQ(run.header.size, 26);
    EXPECT_EQ(run.header.name_length(), 1);
    EXPECT_EQ(run.header.method(), "-lh5-");
    run.header.set_stored();
    run.header.finish(300, 300, 0x1234);
    jov::write_member_header(run.out, run.header);
    EXPECT_EQ(jov_test::decode_codes(text_of(archive_written.file)), HEADER_OF_A);
    EXPECT_EQ(run.header.method(), "-lh0-");
    EXPECT_EQ(run.header.packed_size(), 300u);
    EXPECT_EQ(run.header.original_size(), 300u);
    EXPECT_EQ(run.header.extended_size(), 0u);
}

// A provisional header changes the method, the name length and the size
// alone: every other byte of the image is what the last header left, and
// so is everything behind the new name's terminator.
TEST_F(MemberTest, ProvisionalHeaderKeepsTheCarriedOverImage) {
    for (std::size_t i = 0; i < run.header.image.size(); ++i) run.header.image[i] = static_cast<std::uint8_t>(i);
    const auto before = run.header.image;
    run.header.put_name("xy");
    run.header.begin_provisional();
    for (std::size_t i = 0; i < before.size(); ++i) {
        const bool changed = i < 5 || i == 19 || (i >= 20 && i <= 22);  // method, name length, "xy" and its NUL
        if (!changed) {
            EXPECT_EQ(run.header.image[i], before[i]) << "image byte " << i;
        }
    }
    EXPECT_EQ(run.header.size, 27);
    EXPECT_STREQ(run.header.name(), "xy");
}

// Reading puts a NUL after the name in place of a header byte, and the
// copy puts that byte back: with a name length shorter than the room for
// the name it is a byte of the header itself.
TEST_F(MemberTest, ReadHeaderKeepsTheByteItsTerminatorReplaced) {
    MemberSpec m{.name = "abcd", .data = "data", .crc = 0x4321};
    m.name_length = 2;  // "ab", and "cd" stay header bytes
    read_from(code_text({m}));
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    EXPECT_STREQ(run.header.name(), "ab");
    EXPECT_EQ(run.header.terminator_offset, jov::header_layout::NAME + 2);
    EXPECT_EQ(run.header.terminator_byte, 'c');
    EXPECT_EQ(run.header.crc, 0x4321);
    run.header.restore_terminator();
    EXPECT_EQ(run.header.image[jov::header_layout::NAME + 2], 'c');
}

// ---------------------------------------------------------------- reading

TEST_F(MemberTest, ReadsHeaderFields) {
    MemberSpec m{.name = "hello.txt",
                 .data = jov_test::random_bytes(300, 1),
                 .method = "-lh5-",
                 .original_size = 123456789,
                 .crc = 0xBEEF};
    read_from(code_text({m}));
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    EXPECT_EQ(run.header.size, 34);
    EXPECT_EQ(run.counts.packed_size, 300u);
    EXPECT_EQ(run.counts.original_size, 123456789u);
    EXPECT_EQ(run.header.crc, 0xBEEF);
    EXPECT_STREQ(run.header.name(), "hello.txt");
    EXPECT_EQ(std::memcmp(run.header.image.data(), "-lh5-", 5), 0);
    EXPECT_EQ(run.header.image[5], 0x2C);
    EXPECT_EQ(run.header.image[6], 0x01);
    jov::skip_member(run.in, run.counts.packed_size);
    EXPECT_EQ(jov::read_member_header(run.in, run.header, run.counts), 0);  // the end marker
    EXPECT_EQ(run.header.size, 0);
}

TEST_F(MemberTest, EndOfMemberList) {
    struct Case {
        const char* name;
        std::string text;
    };
    TextEncoder size_255;
    size_255.put_forced(255);
    const Case cases[] = {
        {"empty text", ""},
        {"end marker first", "!$\n"},
        {"noise only", " \r\n\t\n"},
        {"size byte 255", size_255.text() + "!$!$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        read_from(c.text);
        EXPECT_EQ(jov::read_member_header(run.in, run.header, run.counts), 0);
    }
}

TEST_F(MemberTest, ChecksumOffByOneIsFatal) {
    read_from(code_text({MemberSpec{.name = "a.c", .data = "abc", .checksum_offset = 1}}));
    EXPECT_EQ(fatal_message_of_read(), "Header sum error");
}

TEST_F(MemberTest, TextEndingInsideHeaderIsASumError) {
    const std::string text = code_text({MemberSpec{.name = "a.c", .data = "abc"}});
    read_from(text.substr(0, 20));
    EXPECT_EQ(fatal_message_of_read(), "Header sum error");
}

// A name length byte beyond header_size - 25 would put the name's
// terminator outside the header: refused, with a correct checksum.
TEST_F(MemberTest, NameLengthBeyondHeaderIsRefused) {
    for (int length : {4, 5, 30, 255}) {
        SCOPED_TRACE(length);
        read_from(code_text({MemberSpec{.name = "abc", .data = "xyz", .name_length = std::uint8_t(length)}}));
        EXPECT_EQ(fatal_message_of_read(), "Bad header");
    }
    // Headers too short to hold the fixed fields at all.
    for (int size : {1, 10, 20, 24}) {
        SCOPED_TRACE(size);
        run.header.image.fill(0);  // a name length 0 left from earlier must not make it pass
        TextEncoder enc;
        enc.put_forced(static_cast<std::uint8_t>(size));
        enc.put_forced(0);
        for (int i = 0; i < size; ++i) enc.put_forced(0);
        read_from(enc.text());
        EXPECT_EQ(fatal_message_of_read(), "Bad header");
    }
}

TEST_F(MemberTest, ShorterNameLengthIsAccepted) {
    read_from(code_text({MemberSpec{.name = "abc", .data = "xyz", .name_length = 2}}));
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    EXPECT_STREQ(run.header.name(), "ab");
}

// ---------------------------------------------------------------- skipping

TEST_F(MemberTest, SkipFindsTheNextMemberAfterLargeMembers) {
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 70000u, 131070u, 131071u}) {
        SCOPED_TRACE(size);
        read_from(code_text({MemberSpec{.name = "big", .data = jov_test::skewed_bytes(size, 3)},
                             MemberSpec{.name = "next", .data = "tail"}}));
        ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
        EXPECT_EQ(run.counts.packed_size, size);
        jov::skip_member(run.in, run.counts.packed_size);
        EXPECT_EQ(run.counts.packed_size, size);  // skipping leaves the count as it was
        ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
        EXPECT_STREQ(run.header.name(), "next");
        EXPECT_EQ(run.counts.packed_size, 4u);
    }
}

TEST_F(MemberTest, SkipOfEmptyMemberReadsNothing) {
    read_from(code_text({MemberSpec{.name = "empty", .data = ""}, MemberSpec{.name = "b", .data = "b"}}));
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    const long after_header = std::ftell(archive_read.file);
    jov::skip_member(run.in, run.counts.packed_size);
    EXPECT_EQ(std::ftell(archive_read.file), after_header);
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    EXPECT_STREQ(run.header.name(), "b");
}

TEST_F(MemberTest, SkipPastEndOfTextEndsTheList) {
    const std::string text = code_text({MemberSpec{.name = "cut", .data = std::string(500, 'q')}});
    read_from(text.substr(0, 200));
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    jov::skip_member(run.in, run.counts.packed_size);
    EXPECT_EQ(jov::read_member_header(run.in, run.header, run.counts), 0);
}

// ---------------------------------------------------------------- copying

// Members read and copied come out with the same bytes, header and data,
// including the CRC byte that the name's terminator replaced in the image;
// the copy's text is what an archive of copied members looks like.
TEST_F(MemberTest, CopyReproducesEveryByte) {
    const std::vector<MemberSpec> members = {
        {.name = "first.c", .data = jov_test::random_bytes(1000, 11), .crc = 0x5A3C},
        {.name = "e", .data = ""},
        {.name = "with_extended_headers.txt",
         .data = jov_test::skewed_bytes(9000, 12),
         .extended_headers = {bytes_of({0x01, 'a', 'b', 'c'}), bytes_of({0x40, 0x10, 0x00})}},
        {.name = "packed",
         .data = jov_test::random_bytes(20000, 13),
         .method = "-lh5-",
         .original_size = 40000,
         .crc = 0x00FF},
        {.name = std::string(229, 'n'), .data = "z"},
    };
    read_from(code_text(members));
    int copied = 0;
    while (jov::read_member_header(run.in, run.header, run.counts) == 1) {
        jov::copy_member(run.in, run.out, run.header, run.counts);
        ++copied;
    }
    EXPECT_EQ(copied, 5);
    jov::text_put_byte_forced(0, archive_written);

    const std::string out = text_of(archive_written.file);
    std::string expected_stream;
    for (const auto& m : members) expected_stream += jov_test::member_bytes(m);
    expected_stream.push_back('\0');
    EXPECT_EQ(jov_test::decode_codes(out), expected_stream);
    EXPECT_EQ(out + "\n", code_text(members, {.line_end_after_member = false}));
}

// The header state left by one member must not leak into the next: a short
// name after a long one, copied, is still exactly its own header.
TEST_F(MemberTest, CopyAfterLongerHeaderIsExact) {
    const MemberSpec long_name{.name = "a_rather_long_member_name.txt", .data = "1"};
    const MemberSpec short_name{.name = "s", .data = "2", .crc = 0x7777};
    read_from(code_text({long_name, short_name}));
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    jov::skip_member(run.in, run.counts.packed_size);
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    EXPECT_STREQ(run.header.name(), "s");
    EXPECT_EQ(run.header.size, 26);
    jov::copy_member(run.in, run.out, run.header, run.counts);
    EXPECT_EQ(jov_test::decode_codes(text_of(archive_written.file)), jov_test::member_bytes(short_name));
}

// ---------------------------------------------------------------- names

TEST(NameMatches, WildcardRule) {
    struct Case {
        const char* name;
        const char* pattern;
        int result;
    };
    const Case cases[] = {
        {"foo.c", "*.c", 1}, {"a.b.c", "*.c", 0},  // '*' skips to the first '.' only
        {"foo.c", "*", 1},   {"", "*", 1},        {"a.b.c", "*", 1},     {"foo.c", "f*", 1},     {"oof", "f*", 0},
        {"a", "?", 1},       {"", "?", 0},        {"ab", "?", 0},        {"abc", "*?", 0},  // '*' runs to the end
                                                                                            // looking for a '?'
        {"", "*?", 0},       {"a?", "*?", 1},     {"foo.c", "FOO.C", 0}, {"FOO.C", "foo.c", 0},  {"", "", 1},
        {"a", "", 0},        {"", "a", 0},        {"foo.c", "foo.c", 1}, {"foo.cc", "foo.c", 0}, {"foo", "foo.c", 0},
        {"a", "a*", 1},      {"abc", "*c", 1},    {"acc", "*c", 0},  // no backtracking
        {"abc", "**", 1},    {"foo", "*.*", 0},   {"a.b", "*.*", 1},     {"abc", "a?c", 1},      {"ac", "a?c", 0},
        {"", "?*", 0},       {"x", "?*", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.name << "\" ~ \"" << c.pattern << '"');
        EXPECT_EQ(jov::name_matches(c.name, c.pattern), c.result);
    }
}

// ---------------------------------------------------------------- more copying

// A name length byte below header_size - 25 puts the name's terminator on a
// byte before the data CRC, which writing the header does not restore: the
// copy still carries that byte as it was.
TEST_F(MemberTest, CopyWithShorterNameLengthKeepsEveryByte) {
    const MemberSpec m{.name = "abc", .data = "xyz", .name_length = 2};
    const MemberSpec next{.name = "n", .data = "1"};
    read_from(code_text({m, next}));
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    EXPECT_STREQ(run.header.name(), "ab");
    jov::copy_member(run.in, run.out, run.header, run.counts);
    ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
    jov::copy_member(run.in, run.out, run.header, run.counts);
    EXPECT_EQ(jov_test::decode_codes(text_of(archive_written.file)),
              jov_test::member_bytes(m) + jov_test::member_bytes(next));
}

// An archive stream that hands out its text and then fails, as a disk with
// a read error would.
struct FailingText {
    std::string text;
    std::size_t at = 0;
};

ssize_t read_then_fail(void* cookie, char* buffer, std::size_t size) {
    auto* source = static_cast<FailingText*>(cookie);
    if (source->at == source->text.size()) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min(size, source->text.size() - source->at);
    std::memcpy(buffer, source->text.data() + source->at, n);
    source->at += n;
    return static_cast<ssize_t>(n);
}

// A read error is not the end of the text: an archive rebuilt from what was
// read before it would silently lose the members after it.
TEST_F(MemberTest, ReadErrorIsNotTheEndOfTheArchive) {
    const MemberSpec first{.name = "first", .data = std::string(300, 'f')};
    const std::string whole = code_text({first, MemberSpec{.name = "second", .data = "s"}});
    struct Case {
        const char* name;
        std::size_t text_length;  // characters handed out before the error
        bool copy_first;          // copy the first member (else skip it)
    };
    const std::size_t header_text = 2 * jov_test::header_bytes(first).size();
    const Case cases[] = {
        {"error where the second header begins", code_text({first}, {.end_marker = false}).size(), false},
        {"error inside a copied member", header_text + 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingText source{whole.substr(0, c.text_length)};
        if (archive_read.file != nullptr) std::fclose(archive_read.file);
        archive_read = {fopencookie(&source, "r", {read_then_fail, nullptr, nullptr, nullptr}), 0, 0};
        ASSERT_NE(archive_read.file, nullptr);
        ASSERT_EQ(jov::read_member_header(run.in, run.header, run.counts), 1);
        std::string message;
        try {
            if (c.copy_first) {
                jov::copy_member(run.in, run.out, run.header, run.counts);
            } else {
                jov::skip_member(run.in, run.counts.packed_size);
                jov::read_member_header(run.in, run.header, run.counts);
            }
        } catch (const jov::FatalError& error) {
            message = error.what();
        }
        // The library knows no name for the text it reads; the reason is the system's.
        EXPECT_TRUE(message.starts_with("Can't read: ")) << message;
        std::fclose(archive_read.file);
        archive_read.file = nullptr;
    }
}

}  // namespace
