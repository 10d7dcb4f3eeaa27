// Whole runs of the a and r commands. The archive text they write is checked
// character for character against a test-side encoding of the members it
// must hold; header fields are taken apart by a test-side reader.
#include <algorithm>
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "archive_reader.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

struct InputFile {
    std::string name;
    std::string content;
    char method = '?';  // '0' stored, '5' packed, '?' either
};

void write_inputs(const fs::path& dir, const std::vector<InputFile>& files) {
    for (const auto& f : files) write_file(dir / f.name, f.content);
}

std::vector<std::string> command_line(const std::string& command, const std::string& archive,
                                      const std::vector<InputFile>& files) {
    std::vector<std::string> args{command, archive};
    for (const auto& f : files) args.push_back(f.name);
    return args;
}

std::string title_echo(const std::string& archive) { return "\nJOV e-mailable archive: " + archive + "\n\n"; }

// The member's text length over its plain size in tenths of a percent,
// rounded half up, as " %u.%u%%".
std::string ratio_text(std::uint64_t text_length, std::uint64_t plain_size) {
    const std::uint64_t tenths = plain_size == 0 ? 0 : (text_length * 2000 + plain_size) / (2 * plain_size);
    // Appended piece by piece: GCC 12 at -O3 takes `" " + std::string&&`
    // for an overlapping copy (a false -Wrestrict).
    std::string text = " ";
    text += std::to_string(tenths / 10);
    text += '.';
    text += std::to_string(tenths % 10);
    text += '%';
    return text;
}

// Dots while packing a file to its end: one after the first fill of the
// window, one per further 8192 bytes.
std::size_t packing_dots(std::size_t size) { return 1 + size / 8192; }

// The shift a forced byte is written in.
int forced_shift(std::uint8_t byte) { return byte <= 73 ? 0 : (byte <= 164 ? 1 : 2); }

// The last byte of each provisional header a run of the a command writes,
// for the final headers given in the order they were added. The header
// image is never cleared: a provisional header's bytes after the name are
// whatever earlier headers left there (zeros at the start of the run), with
// the previous member's CRC in its CRC field.
// A named file that cannot be opened leaves its name (and the terminator
// after it) in the image too: failed[i] are the names that failed before
// the i-th added member.
std::vector<std::uint8_t> provisional_last_bytes(const std::vector<ReadHeader>& added,
                                                 const std::vector<std::vector<std::string>>& failed = {}) {
    std::array<std::uint8_t, 256> image{};
    std::uint16_t previous_crc = 0;
    std::vector<std::uint8_t> last;
    for (std::size_t i = 0; i < added.size(); ++i) {
        for (const std::string& name : i < failed.size() ? failed[i] : std::vector<std::string>{}) {
            std::copy(name.begin(), name.end(), image.begin() + 20);
            image[20 + name.size()] = 0;
        }
        const ReadHeader& h = added[i];
        const std::size_t n = h.name.size();
        std::copy(h.name.begin(), h.name.end(), image.begin() + 20);
        image[20 + n] = 0;
        const std::size_t size = n + 25;
        image[size - 5] = static_cast<std::uint8_t>(previous_crc);
        image[size - 4] = static_cast<std::uint8_t>(previous_crc >> 8);
        last.push_back(image[size - 1]);
        std::copy(h.image.begin(), h.image.end(), image.begin());
        previous_crc = h.crc;
    }
    return last;
}

// How a member came into the archive being checked.
struct Written {
    bool added = false;                 // added or replaced: its text ends with its own line end
    std::uint8_t provisional_last = 0;  // added "-lh5-": the provisional header's last byte
};

struct ExpectedText {
    std::string text;
    std::vector<std::size_t> begin;       // each member's first character
    std::vector<std::size_t> data_begin;  // the first character after its header
    std::vector<std::size_t> length;      // header, data and (added) the closing line end
};

// The archive text that must have been written for these members: the
// title line; per member its header with forced shifts, then its data with
// ordinary shifts, continuing from the provisional header's shift (packed
// data), from no shift (stored data written over abandoned packed text) or
// from the header's shift (a copied member), and a line end after an added
// member; then the forced end marker and a line end.
ExpectedText expected_text(const std::string& archive_name, const ReadArchive& archive,
                           const std::vector<Written>& how) {
    ExpectedText out;
    out.text = ",JOV e-mailable archive: " + archive_name + "\n";
    int shift = 0;
    int column = 0;
    auto append = [&](const std::string& bytes, bool forced, int start_shift) {
        TextEncoder encoder(start_shift, column);
        encoder.put_all(bytes, forced);
        out.text += encoder.text();
        shift = encoder.shift();
        column = encoder.column();
    };
    for (std::size_t i = 0; i < archive.members.size() && i < how.size(); ++i) {
        const ReadMember& m = archive.members[i];
        out.begin.push_back(out.text.size());
        append(m.header.bytes(), true, shift);
        out.data_begin.push_back(out.text.size());
        int data_shift = shift;
        if (how[i].added) {
            data_shift = m.header.method == "-lh0-" ? TextEncoder::NO_SHIFT : forced_shift(how[i].provisional_last);
        }
        append(m.data, false, data_shift);
        if (how[i].added) {
            out.text += '\n';
            column = 0;
        }
        out.length.push_back(out.text.size() - out.begin.back());
    }
    append(std::string(1, '\0'), true, shift);
    out.text += '\n';
    return out;
}

// The header fields of a member that was added from the file f.
void expect_added_header(const ReadMember& m, const InputFile& f) {
    SCOPED_TRACE("member " + f.name);
    const ReadHeader& h = m.header;
    EXPECT_EQ(h.size, f.name.size() + 25);
    EXPECT_EQ(h.checksum, h.image_sum());
    EXPECT_EQ(h.name_length, f.name.size());
    EXPECT_EQ(h.name, f.name);
    EXPECT_EQ(h.original_size, f.content.size());
    EXPECT_EQ(h.crc, crc16(f.content));
    EXPECT_EQ(h.time_stamp, 0u);
    EXPECT_EQ(h.attribute, 0x20);
    EXPECT_EQ(h.level, 1);
    EXPECT_EQ(h.os, 0x20);
    EXPECT_EQ(h.extended_size, 0);
    if (f.method != '?') {
        EXPECT_EQ(h.method, std::string("-lh") + f.method + "-");
    }
    if (h.method == "-lh0-") {
        EXPECT_EQ(h.packed_size, f.content.size());
        EXPECT_TRUE(m.data == f.content);
    } else {
        EXPECT_EQ(h.method, "-lh5-");
        EXPECT_LT(h.packed_size, f.content.size());
    }
}

// Reads the archive and checks its list is complete and nothing follows it.
ReadArchive read_whole(const fs::path& path) {
    const ReadArchive archive = read_archive(read_file(path));
    EXPECT_TRUE(archive.has_title);
    EXPECT_FALSE(archive.truncated);
    EXPECT_TRUE(archive.end_marker);
    EXPECT_EQ(archive.bytes_after_end, 0u);
    return archive;
}

// Every added member with the provisional bytes of a run that added them
// first and in this order (after the names in failed that it could not
// open, as provisional_last_bytes takes them), followed by copied members.
std::vector<Written> added_then_copied(const ReadArchive& archive, std::size_t added_count,
                                       const std::vector<std::vector<std::string>>& failed = {}) {
    std::vector<ReadHeader> headers;
    for (std::size_t i = 0; i < added_count && i < archive.members.size(); ++i) {
        headers.push_back(archive.members[i].header);
    }
    const std::vector<std::uint8_t> last = provisional_last_bytes(headers, failed);
    std::vector<Written> how(archive.members.size());
    for (std::size_t i = 0; i < last.size(); ++i) how[i] = {true, last[i]};
    return how;
}

std::set<std::string> directory_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// One run of the a command that makes a new archive of the files, with the
// archive read back, each header checked against its file and the whole
// text against its encoding.
struct AddedArchive {
    RunResult run;
    std::string text;
    ReadArchive archive;
    ExpectedText expected;
};

AddedArchive add_new_archive(const fs::path& dir, const std::string& name, const std::vector<InputFile>& files) {
    AddedArchive a;
    write_inputs(dir, files);
    a.run = run_jov(dir, command_line("a", name, files));
    EXPECT_EQ(a.run.status, 0) << a.run.err;
    if (!fs::exists(dir / name)) {
        ADD_FAILURE() << "no archive " << name;
        return a;
    }
    a.text = read_file(dir / name);
    a.archive = read_whole(dir / name);
    EXPECT_EQ(a.archive.title, "JOV e-mailable archive: " + name);
    EXPECT_EQ(a.archive.members.size(), files.size());
    if (a.archive.members.size() != files.size()) return a;
    for (std::size_t i = 0; i < files.size(); ++i) expect_added_header(a.archive.members[i], files[i]);
    a.expected = expected_text(name, a.archive, added_then_copied(a.archive, files.size()));
    EXPECT_TRUE(a.text == a.expected.text) << "archive text differs from its encoding";
    return a;
}

// Ratios far above 6553.5% (a one-byte file under a long name) and below
// 100% must both show as they are.
TEST(AddCommand, WritesTheExactArchiveText) {
    ScratchDir dir;
    const std::string source = read_file(fs::path(JOV_SOURCE_DIR) / "lib" / "lz" / "match_finder.cpp");
    const std::vector<InputFile> files = {
        {"match_finder.cpp", source, '5'},          {"empty", "", '0'},
        {"noise.bin", random_bytes(3000, 7), '0'},  {"a-rather-long-name-for-one-byte.txt", "x", '0'},
        {"README.md", skewed_bytes(20000, 3), '5'}, {"Z", "zz", '0'},
    };
    const AddedArchive added = add_new_archive(dir.path(), "Test.Arc", files);
    ASSERT_EQ(added.archive.members.size(), files.size());
    const RunResult& run = added.run;
    const ReadArchive& archive = added.archive;
    const ExpectedText& expected = added.expected;

    std::string err;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const bool stored = archive.members[i].header.method == "-lh0-";
        const std::size_t dots = stored ? 1 : packing_dots(files[i].content.size());
        err += "Adding " + files[i].name + " " + std::string(dots, '.') +
               ratio_text(expected.length[i], files[i].content.size()) + "\n";
    }
    err += "New archive: Test.Arc\n  6 file(s) processed.\n";
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out, "");

    // The empty file is reported at 0.0%, random bytes above 100%.
    EXPECT_NE(run.err.find("Adding empty . 0.0%\n"), std::string::npos);
    const std::size_t noise_ratio = std::stoul(run.err.substr(run.err.find("Adding noise.bin . ") + 19));
    EXPECT_GT(noise_ratio, 100u);

    std::set<std::string> want{"Test.Arc"};
    for (const auto& f : files) want.insert(f.name);
    EXPECT_EQ(directory_names(dir.path()), want) << "the temporary archive must be gone";
}

TEST(AddCommand, ProgressDotsFollowTheWindowFills) {
    ScratchDir dir;
    std::vector<InputFile> files;
    for (std::size_t size : {1u, 8191u, 8192u, 8193u, 8448u, 8449u, 16383u, 16384u, 16385u, 40000u}) {
        std::string name = "f";  // appended, not `"f" + std::to_string(size)`: see ratio_text
        name += std::to_string(size);
        files.push_back({name, skewed_bytes(size, static_cast<std::uint32_t>(size)), '5'});
    }
    files[0].method = '0';
    const AddedArchive added = add_new_archive(dir.path(), "dots.arc", files);
    const RunResult& run = added.run;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string line =
            "Adding " + files[i].name + " " + std::string(packing_dots(files[i].content.size()), '.') + " ";
        EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    }
}

// After a member named bbbbbbb, the provisional header of a member named a
// ends in a stale 'b' (shift 1): its packed data, whose first byte is 0,
// must then begin with an explicit shift to 0, "!$", to read back right.
TEST(AddCommand, PackedDataAfterAStaleProvisionalShift) {
    ScratchDir dir;
    const std::vector<InputFile> files = {{"bbbbbbb", skewed_bytes(5000, 11), '5'},
                                          {"a", skewed_bytes(6000, 12), '5'},
                                          {"longer-name-again.txt", skewed_bytes(3000, 13), '5'}};
    const AddedArchive added = add_new_archive(dir.path(), "stale.arc", files);
    ASSERT_EQ(added.archive.members.size(), 3u);
    const ReadArchive& archive = added.archive;
    EXPECT_EQ(added_then_copied(archive, 3)[1].provisional_last, 'b');

    // The characters right after the final header of a.
    ASSERT_EQ(archive.members[1].data[0], '\0');
    std::string after = added.text.substr(added.expected.data_begin[1], 3);
    after.erase(std::remove(after.begin(), after.end(), '\n'), after.end());
    EXPECT_EQ(after.substr(0, 2), "!$");

    // Both read back: each file comes out as it went in.
    ScratchDir out;
    RunOptions no_input;
    no_input.close_stdin = true;
    const RunResult x = run_jov(out.path(), {"x", (dir / "stale.arc").string()}, no_input);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err.find("CRC error"), std::string::npos) << x.err;
    for (const auto& f : files) {
        ASSERT_TRUE(fs::exists(out / f.name)) << f.name;
        EXPECT_TRUE(read_file(out / f.name) == f.content) << f.name;
    }
}

// Bytes random within three bands that keep to one shift for a while: no
// packing makes them smaller, their stored text is barely longer than they
// are, and the packed text that was abandoned for it was much longer.
std::string banded_noise(std::size_t n, std::uint32_t seed) {
    const std::string r = random_bytes(n, seed);
    std::string out(n, '\0');
    static constexpr int LOW[3] = {0, 91, 165};
    static constexpr int WIDTH[3] = {91, 74, 91};
    for (std::size_t i = 0; i < n; ++i) {
        const int band = static_cast<unsigned char>(r[(i / 64) * 64]) % 3;
        out[i] = static_cast<char>(LOW[band] + static_cast<unsigned char>(r[i]) % WIDTH[band]);
    }
    return out;
}

TEST(AddCommand, StoredMemberLastLeavesNothingAfterTheEndMarker) {
    ScratchDir dir;
    const std::vector<InputFile> files = {
        {"first.txt", skewed_bytes(4000, 21), '5'},
        {"banded.bin", banded_noise(6000, 22), '0'},
    };
    const AddedArchive added = add_new_archive(dir.path(), "banded.arc", files);
    ASSERT_EQ(added.archive.members.size(), 2u);
    const std::string& text = added.text;
    EXPECT_EQ(text.size(), added.expected.text.size());
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "!$\n");
    // The stored text is compact; anything of the abandoned packed text
    // (about 1.6 characters per byte) would have stood behind it.
    EXPECT_LT(added.expected.length[1], files[1].content.size() * 11 / 10);
}

TEST(ReplaceCommand, ReplacesNamedMembersAndKeepsTheRest) {
    ScratchDir dir;
    const std::vector<InputFile> files = {
        {"keep.txt", skewed_bytes(3000, 31), '5'},
        {"swap.txt", skewed_bytes(2000, 32), '5'},
        {"gone.txt", skewed_bytes(1000, 33), '5'},
        {"tail.bin", random_bytes(500, 34), '0'},
    };
    const ReadArchive old_archive = add_new_archive(dir.path(), "r.arc", files).archive;
    ASSERT_EQ(old_archive.members.size(), 4u);

    const InputFile swap{"swap.txt", skewed_bytes(9000, 35), '5'};
    write_file(dir / swap.name, swap.content);
    fs::remove(dir / "gone.txt");
    const RunResult run = run_jov(dir.path(), {"r", "r.arc", "swap.txt", "gone.txt"});
    EXPECT_EQ(run.status, 2) << run.err;

    const std::string text = read_file(dir / "r.arc");
    const ReadArchive archive = read_whole(dir / "r.arc");
    ASSERT_EQ(archive.members.size(), 4u);
    for (std::size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(files[i].name);
        EXPECT_TRUE(archive.members[i].header.bytes() == old_archive.members[i].header.bytes());
        EXPECT_TRUE(archive.members[i].data == old_archive.members[i].data);
    }
    expect_added_header(archive.members[1], swap);

    // The replaced member's provisional header is the old header just read.
    std::vector<Written> how(4);
    how[1] = {true, static_cast<std::uint8_t>(old_archive.members[1].header.image.back())};
    const ExpectedText expected = expected_text("r.arc", archive, how);
    EXPECT_TRUE(text == expected.text) << "archive text differs from its encoding";

    EXPECT_EQ(run.err, title_echo("r.arc") + "Replacing swap.txt " + std::string(packing_dots(9000), '.') +
                           ratio_text(expected.length[1], 9000) + "\nCan't open gone.txt: No such file or directory\n" +
                           "Updated archive: r.arc\n  1 file(s) processed.\n");

    // With no names every member whose file opens is replaced; a missing
    // file keeps its member and is no failure of the run.
    const RunResult all = run_jov(dir.path(), {"r", "r.arc"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.err.find("Can't open gone.txt: No such file or directory\n"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("  3 file(s) processed.\n"), std::string::npos) << all.err;
    const ReadArchive again = read_whole(dir / "r.arc");
    ASSERT_EQ(again.members.size(), 4u);
    EXPECT_TRUE(again.members[2].header.bytes() == old_archive.members[2].header.bytes());
    expect_added_header(again.members[1], swap);
}

TEST(AddCommand, NameInTheArchiveIsReplacedAndCaseCounts) {
    ScratchDir dir;
    const ReadArchive old_archive = add_new_archive(dir.path(), "c.arc",
                                                    {{"one.txt", "first version of one\n", '0'},
                                                     {"foo.c", skewed_bytes(2500, 41), '5'},
                                                     {"two.txt", skewed_bytes(1500, 42), '5'}})
                                        .archive;
    ASSERT_EQ(old_archive.members.size(), 3u);

    const std::vector<InputFile> now = {{"one.txt", skewed_bytes(4000, 43), '5'}, {"FOO.C", "upper case file\n", '0'}};
    write_inputs(dir.path(), now);
    // one.txt named twice is added once.
    const RunResult run = run_jov(dir.path(), {"a", "c.arc", "one.txt", "FOO.C", "one.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string text = read_file(dir / "c.arc");
    const ReadArchive archive = read_whole(dir / "c.arc");
    ASSERT_EQ(archive.members.size(), 4u);
    expect_added_header(archive.members[0], now[0]);
    expect_added_header(archive.members[1], now[1]);
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(old_archive.members[i].header.name);
        EXPECT_TRUE(archive.members[i + 1].header.bytes() == old_archive.members[i].header.bytes());
        EXPECT_TRUE(archive.members[i + 1].data == old_archive.members[i].data);
    }
    const ExpectedText expected = expected_text("c.arc", archive, added_then_copied(archive, 2));
    EXPECT_TRUE(text == expected.text) << "archive text differs from its encoding";
    EXPECT_EQ(run.err, title_echo("c.arc") + "Adding one.txt " + std::string(packing_dots(4000), '.') +
                           ratio_text(expected.length[0], 4000) + "\nAdding FOO.C ." +
                           ratio_text(expected.length[1], 16) + "\nUpdated archive: c.arc\n  2 file(s) processed.\n");
}

TEST(AddCommand, NothingOpenableLeavesNoArchive) {
    ScratchDir dir;
    fs::create_directory(dir / "subdir");
    const RunResult fresh = run_jov(dir.path(), {"a", "new.arc", "missing", "subdir", "missing"});
    EXPECT_EQ(fresh.status, 2);
    EXPECT_EQ(fresh.err,
              "Can't open missing: No such file or directory\nNo files to add in subdir\n  0 file(s) processed.\n");
    EXPECT_EQ(directory_names(dir.path()), std::set<std::string>{"subdir"});

    add_new_archive(dir.path(), "old.arc", {{"kept.txt", "kept\n", '0'}});
    const std::string before = read_file(dir / "old.arc");
    const RunResult old = run_jov(dir.path(), {"a", "old.arc", "missing"});
    EXPECT_EQ(old.status, 2);
    EXPECT_EQ(old.err,
              title_echo("old.arc") + "Can't open missing: No such file or directory\n  0 file(s) processed.\n");
    EXPECT_TRUE(read_file(dir / "old.arc") == before);
    EXPECT_EQ(directory_names(dir.path()), (std::set<std::string>{"subdir", "old.arc", "kept.txt"}));
}

// A named file that cannot be added selects no old member: the member of
// that name stays in the archive.
TEST(AddCommand, FailedNameKeepsItsOldMember) {
    ScratchDir dir;
    const ReadArchive old_archive = add_new_archive(dir.path(), "k.arc", {{"kept.txt", "kept member\n", '0'}}).archive;
    ASSERT_EQ(old_archive.members.size(), 1u);
    fs::remove(dir / "kept.txt");
    const InputFile added{"new.txt", "a new member\n", '0'};
    write_file(dir / added.name, added.content);
    const RunResult run = run_jov(dir.path(), {"a", "k.arc", "kept.txt", "new.txt"});
    EXPECT_EQ(run.status, 2) << run.err;
    const ReadArchive archive = read_whole(dir / "k.arc");
    ASSERT_EQ(archive.members.size(), 2u);
    expect_added_header(archive.members[0], added);
    EXPECT_TRUE(archive.members[1].header.bytes() == old_archive.members[0].header.bytes());
    EXPECT_EQ(archive.members[1].data, "kept member\n");
    const ExpectedText expected = expected_text("k.arc", archive, added_then_copied(archive, 1));
    EXPECT_EQ(run.err, title_echo("k.arc") + "Can't open kept.txt: No such file or directory\nAdding new.txt ." +
                           ratio_text(expected.length[0], added.content.size()) +
                           "\nUpdated archive: k.arc\n  1 file(s) processed.\n");
}

TEST(AddCommand, FilesItCannotTakeArePassedOver) {
    ScratchDir dir;
    fs::create_directory(dir / "subdir");
    const std::string longest(229, 'L');
    const std::string too_long(230, 'T');
    write_file(dir / too_long, "a name one byte too long\n");
    const InputFile good{"good.txt", skewed_bytes(3000, 51), '5'};
    const InputFile edge{longest, "the longest name a header holds\n", '0'};
    write_inputs(dir.path(), {good, edge});

    std::vector<std::string> args{"a", "p.arc", "subdir", too_long, good.name, "absent", longest};
    bool big_made = false;
    {
        std::error_code ec;
        write_file(dir / "big", "");
        fs::resize_file(dir / "big", 0x100000000ull, ec);
        big_made = !ec && fs::file_size(dir / "big") == 0x100000000ull;
        if (big_made) args.push_back("big");
    }
    const RunResult run = run_jov(dir.path(), args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("No files to add in subdir\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Name too long: " + too_long + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Can't open absent: No such file or directory\n"), std::string::npos) << run.err;
    if (big_made) {
        EXPECT_NE(run.err.find("File too large: big\n"), std::string::npos) << run.err;
    }
    EXPECT_NE(run.err.find("  2 file(s) processed.\n"), std::string::npos) << run.err;
    const ReadArchive archive = read_whole(dir / "p.arc");
    ASSERT_EQ(archive.members.size(), 2u);
    expect_added_header(archive.members[0], good);
    expect_added_header(archive.members[1], edge);
    EXPECT_EQ(archive.members[1].header.size, 254);

    // The header of size 254 reads back: the member extracts under its name.
    ScratchDir out;
    const RunResult x = run_jov(out.path(), {"x", (dir / "p.arc").string(), longest});
    EXPECT_EQ(x.status, 0) << x.err;
    ASSERT_TRUE(fs::exists(out / longest));
    EXPECT_EQ(read_file(out / longest), edge.content);
}

// A named file given twice that cannot be added: the repeat, passed over,
// selects no old member either.
TEST(AddCommand, RepeatOfAFailedNameKeepsItsOldMember) {
    ScratchDir dir;
    const ReadArchive old_archive = add_new_archive(dir.path(), "k.arc", {{"kept.txt", "kept member\n", '0'}}).archive;
    ASSERT_EQ(old_archive.members.size(), 1u);
    fs::remove(dir / "kept.txt");
    write_file(dir / "new.txt", "a new member\n");
    const RunResult run = run_jov(dir.path(), {"a", "k.arc", "kept.txt", "new.txt", "kept.txt"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.find("Can't open kept.txt: No such file or directory\n"),
              run.err.rfind("Can't open kept.txt: No such file or directory\n"))
        << run.err;
    const ReadArchive archive = read_whole(dir / "k.arc");
    ASSERT_EQ(archive.members.size(), 2u);
    EXPECT_EQ(archive.members[0].data, "a new member\n");
    EXPECT_TRUE(archive.members[1].header.bytes() == old_archive.members[0].header.bytes());
    EXPECT_EQ(archive.members[1].data, "kept member\n");
}

// A named file that cannot be opened leaves its name in the header image:
// the provisional header of the member after it ends in one of its bytes,
// or in its terminator, and that member's packed data starts from the
// shift of that byte. Failed names around the length that reaches the
// next header's last byte, made of bytes of each shift.
TEST(AddCommand, UnopenableNameShapesTheNextProvisionalHeader) {
    ScratchDir dir;
    const InputFile first{"a", "x", '0'};
    static constexpr char BYTES[] = {'z', '0', '\xe9', '.', 'Q', '~'};
    int cases = 0;
    for (const std::size_t next_length : {1u, 3u, 9u}) {
        const InputFile next{std::string(next_length, 'n'), skewed_bytes(300, 61), '5'};
        write_inputs(dir.path(), {first, next});
        for (std::size_t failed_length = next_length + 1; failed_length <= next_length + 9; ++failed_length) {
            std::string failed;
            for (std::size_t i = 0; i < failed_length; ++i) failed += BYTES[(i + failed_length) % sizeof BYTES];
            SCOPED_TRACE("next name " + std::to_string(next_length) + ", failed name " + std::to_string(failed_length));
            const RunResult run = run_jov(dir.path(), {"a", "T", first.name, failed, next.name});
            EXPECT_EQ(run.status, 2) << run.err;
            const ReadArchive archive = read_whole(dir / "T");
            ASSERT_EQ(archive.members.size(), 2u);
            expect_added_header(archive.members[0], first);
            expect_added_header(archive.members[1], next);
            const ExpectedText expected = expected_text("T", archive, added_then_copied(archive, 2, {{}, {failed}}));
            EXPECT_TRUE(read_file(dir / "T") == expected.text) << "archive text differs from its encoding";
            EXPECT_EQ(run.err, "Adding a ." + ratio_text(expected.length[0], 1) + "\nCan't open " + failed +
                                   ": No such file or directory" + "\nAdding " + next.name + " ." +
                                   ratio_text(expected.length[1], 300) + "\nNew archive: T\n  2 file(s) processed.\n");
            fs::remove(dir / "T");
            ++cases;
        }
    }
    EXPECT_EQ(cases, 27);
}

// The same case as a fixed answer: the archive and messages byte for byte.
TEST(AddCommand, UnopenableNameKnownAnswer) {
    ScratchDir dir;
    const fs::path known = fs::path(JOV_SOURCE_DIR) / "tests" / "data" / "known" / "after-unopenable-name";
    fs::copy_file(known / "a", dir / "a");
    fs::copy_file(known / "b", dir / "b");
    const RunResult run = run_jov(dir.path(), {"a", "T", "a", "missing.file.long.name", "b"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, read_file(known / "expected.err"));
    EXPECT_TRUE(read_file(dir / "T") == read_file(known / "expected.jov"));
}

}  // namespace
