// What one member leaves for the next: a run packs member after member with
// one Compressor; a new Compressor given the window image (and the symbol
// buffer's size) that the members before left must pack the next member to
// the same bytes, counts and progress marks, also on other threads, and
// advance_window_image must predict the image without packing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lz/lz.h"
#include "packed_member.h"
#include "test_util.h"

namespace {

using Image = std::vector<std::uint8_t>;

std::string text_of(std::size_t n, std::size_t from) {
    static const std::string text = jov_test::read_file(jov_test::interop_dir() / "plain" / "long.txt");
    return text.substr(from % (text.size() - n), n);
}

// Sizes around the 8192-byte window and the 8448-byte first fill, tiny
// members after big ones, empty ones, and random members that turn out
// incompressible (and are stored) between packed ones: one stopped at the
// cap before the end of its input, one that meets the cap in its last block.
std::vector<std::string> member_sequence() {
    return {
        text_of(8191, 1),
        text_of(8192, 2),
        jov_test::skewed_bytes(8193, 3),
        text_of(8448, 4),
        text_of(8449, 5),
        "abcab",
        text_of(40000, 6),
        "q",
        "",
        jov_test::random_bytes(200000, 77),  // stopped at the cap before its end
        text_of(300, 8),
        jov_test::skewed_bytes(16640, 9),
        text_of(16383, 10),
        jov_test::random_bytes(20000, 11),  // incompressible, found at its last block
        text_of(8500, 12),
        text_of(24833, 13),
        text_of(3, 14),
        jov_test::skewed_bytes(70000, 15),
        text_of(100, 16),
    };
}

// The image a member leaves, as advance_window_image predicts it from the
// image before, the member's size and its last bytes.
Image predicted_image(Image image, const std::string& member) {
    const std::size_t tail = std::min(member.size(), jov::WINDOW_IMAGE_TAIL_BYTES);
    const std::vector<std::uint8_t> last(member.end() - static_cast<long>(tail), member.end());
    jov::Compressor::advance_window_image(image, static_cast<std::uint32_t>(member.size()), last);
    return image;
}

void expect_same_member(const jov_test::PackedMember& got, const jov_test::PackedMember& want) {
    EXPECT_EQ(got.packed, want.packed);
    EXPECT_EQ(got.counts.original_size, want.counts.original_size);
    EXPECT_EQ(got.counts.packed_size, want.counts.packed_size);
    EXPECT_EQ(got.counts.data_crc, want.counts.data_crc);
    EXPECT_EQ(got.counts.incompressible, want.counts.incompressible);
    EXPECT_EQ(got.dots, want.dots);
    EXPECT_EQ(got.source_position, want.source_position);
}

struct Sequential {
    std::vector<jov_test::PackedMember> members;
    std::vector<Image> before;  // the window image each member found
};

Sequential pack_in_sequence(const std::vector<std::string>& inputs, std::uint16_t buffer_limit) {
    Sequential run;
    jov::Compressor compressor;
    compressor.limit_symbol_buffer(buffer_limit);
    for (const std::string& input : inputs) {
        run.before.emplace_back(compressor.window().begin(), compressor.window().end());
        run.members.push_back(jov_test::pack_member(compressor, input));
    }
    return run;
}

TEST(CarriedState, FreshCompressorsGivenTheWindowPackEachMemberAsTheRunDoes) {
    const auto inputs = member_sequence();
    const Sequential run = pack_in_sequence(inputs, jov::SYMBOL_BUFFER_START_SIZE);
    EXPECT_TRUE(run.members[9].counts.incompressible);
    EXPECT_TRUE(run.members[13].counts.incompressible);
    EXPECT_FALSE(run.members[17].counts.incompressible);
    EXPECT_EQ(run.before[0], Image(jov::TEXT_WINDOW_BYTES, 0)) << "a run starts with a zero-filled window";

    Image carried(jov::TEXT_WINDOW_BYTES, 0);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "member " << k << " of " << inputs[k].size() << " bytes");
        ASSERT_EQ(carried, run.before[k]);
        jov::Compressor fresh;
        fresh.set_window(carried);
        const jov_test::PackedMember m = jov_test::pack_member(fresh, inputs[k]);
        expect_same_member(m, run.members[k]);
        const Image left(fresh.window().begin(), fresh.window().end());
        // A member packed to its end leaves what the prediction says; one
        // stopped at the cap leaves what its worker's window shows. Every
        // member below 14,542 bytes, stored or not, is packed to its end.
        EXPECT_EQ(fresh.packed_to_end(), k != 9);
        if (inputs[k].size() < 14542) {
            EXPECT_TRUE(fresh.packed_to_end());
        }
        if (fresh.packed_to_end()) {
            EXPECT_EQ(predicted_image(carried, inputs[k]), left);
        }
        carried = left;
    }
}

// The prediction alone, from zeros, over members of every size up to
// beyond three window moves, each after a member that filled the window
// with other bytes.
TEST(CarriedState, PredictedImageEqualsTheImagePackingLeaves) {
    jov::Compressor compressor;
    Image image(jov::TEXT_WINDOW_BYTES, 0);
    for (std::size_t size : {0u,     1u,     255u,   256u,   257u,   8191u,  8192u,  8193u,  8447u,
                             8448u,  8449u,  16383u, 16384u, 16385u, 16640u, 16641u, 24576u, 24831u,
                             24832u, 24833u, 33023u, 33024u, 33025u, 41216u, 41472u, 57600u, 70000u}) {
        SCOPED_TRACE(size);
        const std::string filler = jov_test::skewed_bytes(20000, static_cast<std::uint32_t>(size) + 1);
        jov_test::pack_member(compressor, filler);
        ASSERT_TRUE(compressor.packed_to_end());
        image = predicted_image(image, filler);
        const std::string member = text_of(size, size * 7);
        jov_test::pack_member(compressor, member);
        ASSERT_TRUE(compressor.packed_to_end());
        image = predicted_image(image, member);
        ASSERT_EQ(image, Image(compressor.window().begin(), compressor.window().end()));
    }
}

// A member packed alone (first fill whole, window moved) packs to the same
// bytes, counts and marks and leaves the same image from whatever image it
// is given, which lets the packer keep it when the members before it leave
// another image than predicted. Every member of 8448 bytes or more is packed
// alone, those stopped at the cap too; a shorter one never is.
TEST(CarriedState, MembersPackedAloneAreTheSameFromAnyImage) {
    const auto inputs = member_sequence();
    const Sequential run = pack_in_sequence(inputs, jov::SYMBOL_BUFFER_START_SIZE);
    const std::string noise = jov_test::random_bytes(jov::TEXT_WINDOW_BYTES, 500);
    const Image other(noise.begin(), noise.end());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "member " << k << " of " << inputs[k].size() << " bytes");
        jov::Compressor a;
        a.set_window(run.before[k]);
        const jov_test::PackedMember from_run = jov_test::pack_member(a, inputs[k]);
        jov::Compressor b;
        b.set_window(other);
        const jov_test::PackedMember from_other = jov_test::pack_member(b, inputs[k]);
        EXPECT_EQ(a.packed_alone(), inputs[k].size() >= 8448);
        EXPECT_EQ(b.packed_alone(), a.packed_alone());
        if (a.packed_alone()) {
            expect_same_member(from_other, from_run);
            EXPECT_EQ(Image(b.window().begin(), b.window().end()), Image(a.window().begin(), a.window().end()));
        }
    }
}

// The symbol buffer's size decides where blocks end: a run whose first
// allocation fell back to a smaller size packs with it to the end, and a
// new Compressor limited to that size packs the same.
TEST(CarriedState, SymbolBufferSizeIsReproducedByTheLimit) {
    const std::vector<std::string> inputs = {text_of(60000, 20), jov_test::skewed_bytes(50000, 21)};
    const Sequential run = pack_in_sequence(inputs, 5000);
    const Sequential full = pack_in_sequence(inputs, jov::SYMBOL_BUFFER_START_SIZE);
    EXPECT_NE(run.members[0].packed, full.members[0].packed) << "block ends should differ";

    jov::Compressor fresh;
    fresh.limit_symbol_buffer(5000);
    fresh.set_window(run.before[1]);
    const jov_test::PackedMember m = jov_test::pack_member(fresh, inputs[1]);
    EXPECT_EQ(fresh.symbol_buffer_size(), 4590);
    expect_same_member(m, run.members[1]);
}

// Compressors share nothing: members packed at once on several threads,
// each by its own Compressor given its carried window, come out as the
// sequential run packs them.
TEST(CarriedState, CompressorsOnSeveralThreadsAtOnce) {
    const auto inputs = member_sequence();
    const Sequential run = pack_in_sequence(inputs, jov::SYMBOL_BUFFER_START_SIZE);
    std::vector<jov_test::PackedMember> got(inputs.size());
    std::vector<std::thread> workers;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        workers.emplace_back([&, k] {
            jov::Compressor compressor;
            compressor.set_window(run.before[k]);
            got[k] = jov_test::pack_member(compressor, inputs[k]);
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        expect_same_member(got[k], run.members[k]);
    }
}

}  // namespace
