// The library (jov/jov.h) against the binary: a Writer makes byte for byte
// what jov a makes of the same files, for packed, stored and empty members,
// and Readers give back every member's bytes, also two readers and a
// writer used in turns.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli_util.h"
#include "jov/jov.h"

namespace {

using jov_test::read_file;
using jov_test::ScratchDir;
using jov_test::to_bytes;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Text that packs, bytes that are stored, and nothing.
const std::vector<std::pair<std::string, std::string>> FILES = {
    {"text.txt", [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i % 97) + " of the sample\n";
         return s;
     }()},
    {"noise.bin", jov_test::random_bytes(9000, 5)},
    {"empty", ""},
};

TEST(Library, WriterMakesWhatJovAMakes) {
    ScratchDir dir;
    std::vector<std::string> args = {"a", "made.jov"};
    jov::Writer writer("made.jov");
    for (const auto& [name, data] : FILES) {
        jov_test::write_file(dir / name, data);
        args.push_back(name);
        writer.add(name, bytes_of(data));
    }
    const jov_test::RunResult run = jov_test::run_jov(dir.path(), args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(writer.finish(), to_bytes(read_file(dir / "made.jov")));
}

TEST(Library, ReadersAndAWriterInTurnsKeepTheirOwnText) {
    jov::Writer first("first.jov");
    for (const auto& [name, data] : FILES) first.add(name, bytes_of(data));
    const std::vector<std::uint8_t> text = first.finish();

    // Two readers of the same text, a member of each in turn, with a member
    // written in between: each picks up where it stood.
    jov::Reader a = jov::Reader::from_memory(text);
    jov::Reader b = jov::Reader::from_memory(text);
    jov::Writer between("between.jov");
    EXPECT_EQ(a.title(), "first.jov");
    for (const auto& [name, data] : FILES) {
        for (jov::Reader* reader : {&a, &b}) {
            ASSERT_TRUE(reader->next());
            EXPECT_EQ(reader->member().name, name);
            std::vector<std::uint8_t> got;
            EXPECT_EQ(reader->read(got), jov::Status::ok) << name;
            EXPECT_EQ(got, to_bytes(data)) << name;
        }
        between.add(name, bytes_of(data));
    }
    EXPECT_FALSE(a.next());
    EXPECT_FALSE(b.next());
}

}  // namespace
