// What the member steps tell a caller as they write members: the same
// events, in the same order, and the same archive text, whether a member
// is written on the caller's thread or packed ahead by the packer.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "lz/lz.h"
#include "parallel/member_packer.h"
#include "text/text_stream.h"

namespace {

// Every event as text: "+NAME" for a member begun (with "r" first when it
// replaces), "." for a mark, "17" for a repair step, "=LENGTH/SIZE" at
// its end.
struct EventLog : jov::MemberEvents {
    std::string text;
    void member_begun(const char* name, bool replacing) override {
        text += (replacing ? "r+" : "+") + std::string(name);
    }
    void mark() override { text += '.'; }
    void repaired() override { text += "17"; }
    void member_ended(std::uint32_t text_length, std::uint32_t original_size) override {
        text += '=' + std::to_string(text_length) + '/' + std::to_string(original_size) + '\n';
    }
};

struct Member {
    std::string name;
    std::string data;
};

std::vector<Member> members() {
    std::mt19937 random(7);
    std::string noise(40000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string lines;
    for (int i = 0; i < 6000; ++i) lines += "line " + std::to_string(i * 7 % 1000) + "\n";
    return {{"lines.txt", lines}, {"noise.bin", noise}, {"empty", ""}, {"a", "abcabcabc"}, {"more.txt", lines + lines}};
}

jov::FileHandle file_holding(const std::string& data) {
    jov::FileHandle file(std::tmpfile(), std::fclose);
    std::fwrite(data.data(), 1, data.size(), file.get());
    std::rewind(file.get());
    return file;
}

std::string text_of(std::FILE* f) {
    std::fflush(f);
    std::string out(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    out.resize(std::fread(out.data(), 1, out.size(), f));
    return out;
}

// The archive text written and the events told, with threads packing (0:
// every member written on this thread).
std::pair<std::string, std::string> write_all(unsigned threads) {
    jov::TextStream out{std::tmpfile(), 0, 0};
    jov::MemberHeader header;
    jov::MemberCounts counts;
    jov::Compressor compressor;
    EventLog events;
    if (threads == 0) {
        for (const Member& m : members()) {
            const jov::FileHandle source = file_holding(m.data);
            header.put_name(m.name);
            events.member_begun(m.name.c_str(), false);
            jov::write_member(out, header, counts, compressor, source.get(), events);
        }
    } else {
        jov::MemberPacker packer(out, header, counts, compressor, events, threads);
        for (const Member& m : members()) {
            packer.add(m.name, file_holding(m.data), static_cast<std::uint32_t>(m.data.size()));
        }
        packer.write_all();
    }
    jov::write_end_marker(out);
    std::string text = text_of(out.file);
    std::fclose(out.file);
    return {text, events.text};
}

TEST(MemberEvents, PackerTellsWhatTheCallersThreadTells) {
    const auto [text, events] = write_all(0);
    // Every member is begun, marked and ended once, in order, and the
    // incompressible one still ends with its stored size.
    EXPECT_EQ(events.find("+lines.txt"), 0u);
    EXPECT_NE(events.find("+noise.bin"), std::string::npos);
    EXPECT_NE(events.find("/40000\n+empty"), std::string::npos);
    for (const unsigned threads : {1u, 2u, 4u}) {
        const auto [packed_text, packed_events] = write_all(threads);
        EXPECT_EQ(packed_events, events) << threads << " threads";
        EXPECT_EQ(packed_text, text) << threads << " threads";
    }
}

// Each member's end tells the length of its text: together they are the
// whole text but for the end marker and its line end.
TEST(MemberEvents, EndsTellTheLengthOfEachMembersText) {
    const auto [text, events] = write_all(0);
    std::size_t total = 0;
    for (std::size_t at = events.find('='); at != std::string::npos; at = events.find('=', at + 1)) {
        total += std::stoul(events.substr(at + 1));
    }
    EXPECT_EQ(total + 3, text.size());  // the end marker's two characters and line end
}

}  // namespace
