// The library interface against the command line: a Writer builds the
// archive that jov a writes, and a Reader gives back what jov x would, from
// a file or from any text that holds the archive.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "cli_util.h"
#include "jov/jov.h"
#include "test_util.h"

namespace {

using jov_test::MemberSpec;
using jov_test::ScratchDir;
using jov_test::run_jov;

struct File {
    std::string name;
    std::string data;
    bool stored;  // packing would not make it smaller
};

// Members around the window and block edges, names of varied lengths (so
// the header bytes left from a longer name vary), a stored member between
// packed ones, and an empty one.
std::vector<File> sample_files() {
    return {
        {"long-name-of-the-first-member.txt", jov_test::skewed_bytes(20000, 1), false},
        {"a", "", true},
        {"dir/random.bin", jov_test::random_bytes(9000, 2), true},
        {"b", jov_test::skewed_bytes(8448, 3), false},
        {"text", std::string(70000, 'x') + jov_test::skewed_bytes(8193, 4), false},
        {"c", "z", true},
    };
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string string_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// The archive and messages of jov a for the files, made in a scratch tree.
jov_test::RunResult command_line_archive(const ScratchDir& dir, const std::vector<File>& files) {
    std::vector<std::string> args{"a", "arc.jov"};
    for (const File& f : files) {
        jov_test::fs::create_directories((dir / f.name).parent_path());
        jov_test::write_file(dir / f.name, f.data);
        args.push_back(f.name);
    }
    return run_jov(dir.path(), args);
}

TEST(Library, WriterBuildsTheArchiveThatTheCommandLineWrites) {
    ScratchDir dir;
    const std::vector<File> files = sample_files();
    const jov_test::RunResult run = command_line_archive(dir, files);
    ASSERT_EQ(run.status, 0) << run.err;

    jov::Writer writer("some/where/arc.jov");  // the title carries the base name only
    std::string messages;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // One member from a file, the others from memory: the same text.
        const jov::Added added = i == 2 ? writer.add_file(files[i].name, (dir / files[i].name).string())
                                        : writer.add(files[i].name, bytes_of(files[i].data));
        EXPECT_EQ(added.size, files[i].data.size());
        EXPECT_EQ(added.stored, files[i].stored) << files[i].name;
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, " %u.%u%%\n", added.ratio / 10, added.ratio % 10);
        messages += "Adding " + files[i].name + " " + std::string(added.marks, '.') + ratio;
    }
    EXPECT_EQ(string_of(writer.finish()), jov_test::read_file(dir / "arc.jov"));
    // What jov a reports for each member, line for line.
    EXPECT_NE(run.err.find(messages), std::string::npos) << run.err << "\n----\n" << messages;
    EXPECT_THROW(writer.finish(), jov::Error);
}

TEST(Library, WriterRefusesNamesTheHeaderCannotHold) {
    jov::Writer writer("arc.jov");
    const std::string data = "data";
    for (const std::string& name : {std::string(), std::string(230, 'n'), std::string("a\0b", 3)}) {
        EXPECT_THROW(writer.add(name, bytes_of(data)), jov::Error) << name.size();
    }
    writer.add(std::string(229, 'n'), bytes_of(data));
    jov::Reader reader = jov::Reader::from_memory(writer.finish());
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.member().name, std::string(229, 'n'));
    EXPECT_FALSE(reader.next());
}

// The archive as it reaches a reader: in a mail message with CR LF line
// ends, or quoted in a reply.
std::string in_mail(const std::string& archive) {
    std::string text = "From: someone\r\nSubject: files\r\n\r\nHere they are.\r\n\r\n";
    for (char c : archive) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return text + "\r\n-- \r\nsignature\r\n";
}

std::string quoted(const std::string& archive) {
    std::string text = "On Monday someone wrote:\n> ";
    for (std::size_t i = 0; i < archive.size(); ++i) {
        text += archive[i];
        if (archive[i] == '\n' && i + 1 < archive.size()) text += "> ";
    }
    return text;
}

TEST(Library, ReaderGivesBackEveryMemberFromAFileAMailOrAQuote) {
    ScratchDir dir;
    const std::vector<File> files = sample_files();
    ASSERT_EQ(command_line_archive(dir, files).status, 0);
    const std::string archive = jov_test::read_file(dir / "arc.jov");

    std::vector<jov::Reader> readers;
    readers.push_back(jov::Reader::open((dir / "arc.jov").string()));
    for (const std::string& text : {in_mail(archive), quoted(archive)}) {
        readers.push_back(jov::Reader::from_memory(bytes_of(text)));
    }
    for (jov::Reader& reader : readers) {
        EXPECT_EQ(reader.title(), "arc.jov");
        for (const File& f : files) {
            ASSERT_TRUE(reader.next()) << f.name;
            const jov::Member& m = reader.member();
            EXPECT_EQ(m.name, f.name);
            EXPECT_EQ(m.size, f.data.size());
            EXPECT_EQ(m.method, f.stored ? "-lh0-" : "-lh5-");
            EXPECT_EQ(m.crc, jov_test::crc16(f.data));
            if (f.name == "b") continue;  // passed over unread
            std::vector<std::uint8_t> data;
            EXPECT_EQ(reader.read(data), jov::Status::ok);
            EXPECT_EQ(string_of(data), f.data) << f.name;
            // The data is read once; a second read hands on nothing.
            EXPECT_EQ(reader.read(data), jov::Status::ok);
            EXPECT_TRUE(data.empty());
        }
        EXPECT_FALSE(reader.next());
    }
}

TEST(Library, DamagedMembersComeBackAsTheirStatus) {
    MemberSpec bad_crc{"bad", "some data"};
    bad_crc.crc = static_cast<std::uint16_t>(jov_test::crc16("some data") ^ 1);
    MemberSpec unknown{"odd", "packed by something else"};
    unknown.method = "-lh7-";
    const MemberSpec good{"good", "fine"};
    const std::string text = jov_test::build_archive({bad_crc, unknown, good});

    jov::Reader reader = jov::Reader::from_memory(bytes_of(text), "mail.txt");
    EXPECT_EQ(reader.title(), "test.arc");
    std::vector<std::uint8_t> data;
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.read(data), jov::Status::crc_error);
    EXPECT_EQ(string_of(data), "some data");
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.member().method, "-lh7-");
    EXPECT_EQ(reader.read(data), jov::Status::unknown_method);
    EXPECT_TRUE(data.empty());
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.check(), jov::Status::ok);
    EXPECT_FALSE(reader.next());
}

// Stored data whose text ends at the start of a chunk (its header claims
// more than the text holds): the sink is handed the bytes there are, in
// pieces of 1 to 8192 bytes, never an empty one.
TEST(Library, SinkNeverGetsAnEmptyPiece) {
    struct CutCase {
        const char* label;
        std::size_t data_size;
        std::uint32_t claimed_size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<CutCase> cases = {
        {"no data at all", 0, 10, {}},
        {"one whole chunk", 8192, 9000, {8192}},
        {"two whole chunks", 16384, 20000, {8192, 8192}},
        {"a chunk and a part", 8200, 20000, {8192, 8}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string data = jov_test::random_bytes(c.data_size, 7);
        MemberSpec cut{"cut", data};
        cut.original_size = c.claimed_size;
        jov_test::ArchiveOptions options;
        options.end_marker = false;
        const std::string text = jov_test::build_archive({cut}, options);
        for (const bool as_pieces : {true, false}) {
            jov::Reader reader = jov::Reader::from_memory(bytes_of(text), "cut.txt");
            ASSERT_TRUE(reader.next());
            std::string got;
            std::vector<std::size_t> pieces;
            if (as_pieces) {
                reader.read([&](std::span<const std::uint8_t> piece) {
                    pieces.push_back(piece.size());
                    got.append(piece.begin(), piece.end());
                });
                EXPECT_EQ(pieces, c.pieces);
            } else {
                std::vector<std::uint8_t> bytes;
                reader.read(bytes);
                got = string_of(bytes);
            }
            EXPECT_TRUE(got == data);
        }
    }
}

// Fatal conditions of the archive: the command line's own messages.
TEST(Library, FatalConditionsThrowTheCommandLinesMessage) {
    const auto message_of = [](const std::string& text, std::string_view name) -> std::string {
        try {
            jov::Reader reader = jov::Reader::from_memory(bytes_of(text), name);
            while (reader.next()) reader.check();
        } catch (const jov::Error& error) {
            return error.what();
        }
        return "no error";
    };
    EXPECT_EQ(message_of("just a note\nwith no archive\n", "note.txt"), "No archive found in note.txt");
    EXPECT_EQ(message_of("", "memory"), "No archive found in memory");
    MemberSpec broken{"x", "data"};
    broken.checksum_offset = 1;
    EXPECT_EQ(message_of(jov_test::build_archive({broken}), "m"), "Header sum error");
    EXPECT_THROW(jov::Reader::open("/nonexistent/arc.jov"), jov::Error);
    EXPECT_STREQ(jov::version(), "1.00");
}

// Objects share nothing: two readers of one text and a writer used in
// turns each go on where they stood, and readers and writers on two
// threads at once give what one alone gives.
TEST(Library, ReadersAndWritersKeepTheirOwnState) {
    const std::vector<File> files = sample_files();
    jov::Writer first("first.jov");
    for (const File& f : files) first.add(f.name, bytes_of(f.data));
    const std::vector<std::uint8_t> text = first.finish();

    jov::Reader a = jov::Reader::from_memory(text);
    jov::Reader b = jov::Reader::from_memory(text);
    jov::Writer between("first.jov");
    for (const File& f : files) {
        for (jov::Reader* reader : {&a, &b}) {
            ASSERT_TRUE(reader->next());
            EXPECT_EQ(reader->member().name, f.name);
            std::vector<std::uint8_t> data;
            EXPECT_EQ(reader->read(data), jov::Status::ok) << f.name;
            EXPECT_EQ(string_of(data), f.data) << f.name;
        }
        between.add(f.name, bytes_of(f.data));
    }
    EXPECT_FALSE(a.next());
    EXPECT_FALSE(b.next());
    EXPECT_EQ(between.finish(), text);

    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            jov::Writer writer("first.jov");
            for (const File& f : files) writer.add(f.name, bytes_of(f.data));
            jov::Reader reader = jov::Reader::from_memory(writer.finish());
            std::vector<std::uint8_t> data;
            while (reader.next()) {
                reader.read(data);
                results[t] += reader.member().name + ":" + string_of(data) + "\n";
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::string expected;
    for (const File& f : files) expected += f.name + ":" + f.data + "\n";
    for (const std::string& result : results) EXPECT_TRUE(result == expected);
}

}  // namespace
