// Replacing members (r): see replace.h.
#include "replace.h"

#include <cerrno>
#include <fcntl.h>
#include <utility>

#include "extract_files.h"
#include "parallel/member_packer.h"
#include "walk.h"

namespace jov {

namespace {
// Opens the file that replaces the member name as r finds it, with its
// size; null, with failure set, when it cannot be taken. The name is the
// sender's: it is walked as x walks the names it creates, and no link is
// followed, neither in a directory nor at the file itself.
FileHandle open_replacement(int directory, const char* name, std::uint32_t& size, SourceFailure& failure) {
    const char* last;
    errno = 0;  // a name that cannot be walked was refused by no call
    const int dir_fd = open_member_directory(directory, name, false, last);
    const int fd = dir_fd == -1 ? -1 : open_without_waiting(dir_fd, last, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    close_member_directory(directory, dir_fd);
    if (fd < 0) {
        failure = {"Can't open %s", errno};
        return FileHandle(nullptr, std::fclose);
    }
    return FileHandle(take_source_file(fd, size, failure), std::fclose);
}
}  // namespace

ReplacementLookahead::Entry ReplacementLookahead::entry_for(const char* name) const {
    Entry entry;
    entry.name = name;
    entry.source = open_replacement(directory_, name, entry.size, entry.failure);
    entry.kind = entry.source ? Entry::Kind::held : Entry::Kind::failed;
    return entry;
}

int replace_member(Run& run, int directory) {
    std::uint32_t size = 0;
    SourceFailure failure;
    FileHandle source = open_replacement(directory, run.header.name(), size, failure);
    if (!source) {
        report_source_failure(failure, run.header.name());
        return 0;
    }
    write_member_here(run, source.get(), true);
    return 1;
}

ReplacementLookahead::ReplacementLookahead(MemberPacker& packer, std::FILE* archive, int directory, int argc,
                                           char** argv)
    : packer_(packer), directory_(directory), in_(std::make_unique<TextStream>()), argc_(argc), argv_(argv) {
    *in_ = TextStream{nullptr, 0, 0};
    std::string title;
    usable_ = archive != nullptr && text_open(*in_, archive, title) > 0;
    ended_ = !usable_;
}

ReplacementLookahead::~ReplacementLookahead() {
    if (in_->file != nullptr) text_close(*in_);
}

// The next member the command names, with its file opened; false at the
// end of the archive, or where the reading fails.
bool ReplacementLookahead::read_next(Entry& entry) {
    try {
        while (!ended_ && read_member_header(*in_, header_, counts_) != 0) {
            const bool selected = member_selected(header_.name(), argc_, argv_) != 0;
            skip_member(*in_, counts_.packed_size);
            if (!selected) continue;
            entry = entry_for(header_.name());
            return true;
        }
    } catch (const FatalError&) {
        // The member loop reports it when it reaches it.
    }
    ended_ = true;
    return false;
}

void ReplacementLookahead::top_up() {
    for (;;) {
        for (; settled_ < entries_.size(); ++settled_) {
            Entry& entry = entries_[settled_];
            if (entry.kind != Entry::Kind::held) continue;
            // One too large to wait is packed in its turn, and nothing
            // behind it is handed out before.
            if (entry.size > MemberPacker::LARGE_MEMBER || !packer_.has_room(entry.size)) return;
            packer_.hand_out(entry.name, std::move(entry.source), entry.size);
            entry.kind = Entry::Kind::handed_out;
        }
        if (ended_ || entries_.size() >= MAX_ENTRIES) return;
        Entry entry;
        if (!read_next(entry)) return;
        entries_.push_back(std::move(entry));
    }
}

int ReplacementLookahead::replace(Run& run) {
    top_up();
    const char* name = run.header.name();
    if (entries_.empty() || entries_.front().name != name) {
        // The two readings disagree (the archive changed meanwhile): the
        // rest is replaced one member at a time, still in the packer's
        // order of window images.
        entries_.clear();
        settled_ = 0;
        ended_ = true;
        packer_.discard_pending();
        entries_.push_back(entry_for(name));
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    if (settled_ > 0) --settled_;
    int replaced = 1;
    switch (entry.kind) {
        case Entry::Kind::failed:
            report_source_failure(entry.failure, name);
            replaced = 0;
            break;
        case Entry::Kind::handed_out:
            packer_.write_next(true);
            break;
        case Entry::Kind::held:
            packer_.write_large(entry.name, std::move(entry.source), true);
            break;
    }
    top_up();
    return replaced;
}

}  // namespace jov
