// The r command's replacing of members: the file of each member's name
// packed in its place, on the run's thread or ahead of the member loop on
// several.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "archive_run.h"
#include "walk.h"

namespace jov {

class MemberPacker;

// Adds the file named by the header's name in replacing mode (r), relative
// to the directory open as directory (or AT_FDCWD): the name comes from
// the archive, so it is opened as open_member_directory reaches it, the
// file itself without following a link; one that cannot be reached so
// (absolute, with a ".." component, through a link) is not opened, and
// reported as a file that cannot be opened.
int replace_member(Run& run, int directory);

// The members r replaces, found ahead of the member loop by a second
// reading of the old archive and handed to the packer, so that they are
// packed while the loop copies and replaces the members before them.
// Nothing of that reading is shown: a damaged archive is reported by the
// member loop when it gets there.
class ReplacementLookahead {
public:
    static constexpr std::size_t MAX_ENTRIES = 64;  // files held open ahead of the loop

    // archive: the old archive opened once more, at its start (owned);
    // directory: where the files are read, as replace_member reads them.
    ReplacementLookahead(MemberPacker& packer, std::FILE* archive, int directory, int argc, char** argv);
    ~ReplacementLookahead();
    ReplacementLookahead(const ReplacementLookahead&) = delete;
    ReplacementLookahead& operator=(const ReplacementLookahead&) = delete;

    // False when the archive's title could not be found again.
    bool usable() const { return usable_; }
    // Replaces the member that run.header names, as replace_member does.
    int replace(Run& run);

private:
    struct Entry {
        enum class Kind { held, handed_out, failed };
        std::string name;
        Kind kind = Kind::held;
        FileHandle source{nullptr, std::fclose};  // while held
        std::uint32_t size = 0;
        SourceFailure failure;  // why a file that cannot be taken was not
    };
    Entry entry_for(const char* name) const;
    void top_up();
    bool read_next(Entry& entry);

    MemberPacker& packer_;
    int directory_;
    std::unique_ptr<TextStream> in_;
    MemberHeader header_;
    MemberCounts counts_;
    int argc_;
    char** argv_;
    std::deque<Entry> entries_;  // in member order
    std::size_t settled_ = 0;    // entries_ before this one are handed out, or failed
    bool ended_ = false;
    bool usable_ = false;
};

}  // namespace jov
