// The member work of the commands that write a new archive: a, d and r.
// Each reads the old archive's members in order and copies, drops or
// replaces each one; a first adds the files it is given.
#include <memory>
#include <sys/stat.h>

#include "commands.h"
#include "replace.h"
#include "walk.h"
#include "parallel/member_packer.h"

namespace jov {

namespace {

// The add phase: the named arguments in command-line order. add collects
// the names added, which select the old members that the new ones replace.
std::int32_t add_named_files(CommandRun& c, AddRun& add) {
    // The old archive as it was opened: a quoted one is read through a
    // filter that has no descriptor of its own.
    if (c.update && c.update->place().existed) {
        const struct stat& old = c.update->place().old_status;
        add.archives.emplace_back(old.st_dev, old.st_ino);
    }
    struct stat st;
    if (c.run.out.file != nullptr && fstat(fileno(c.run.out.file), &st) == 0) {
        add.archives.emplace_back(st.st_dev, st.st_ino);
    }
    if (c.update) add.lock_file = c.update->lock_identity();
    std::int32_t added = 0;
    for (int i = 3; i < c.selection.argc(); ++i) added += add_named_path(c.run, c.selection.argv()[i], add);
    return added;
}

// The files of a, packed on several threads when the run has them, and
// written in order.
void add_files(CommandRun& c, AddRun& add) {
    std::unique_ptr<MemberPacker> packer;
    if (c.threads > 1) {
        packer = std::make_unique<MemberPacker>(c.run.out, c.run.header, c.run.counts, c.run.compressor(), c.run.report,
                                                c.threads);
        add.packer = packer.get();
    }
    c.processed = add_named_files(c, add);
    if (packer) packer->write_all();
    add.packer = nullptr;
}

// The member loop of d and r: the old archive's members in order, each
// copied unless the names select it; a selected one, once the names it
// matches are marked, is left to step, with its header in c.run.
template <typename Step>
void copy_unselected_members(CommandRun& c, const Step& step) {
    Run& run = c.run;
    while (read_member_header(run.in, run.header, run.counts)) {
        const char* name = run.header.name();
        if (!c.selection.selects(name)) {
            copy_member(run);
            continue;
        }
        c.selection.note(name);
        step();
    }
}

}  // namespace

void add_command(CommandRun& c) {
    AddRun add;
    add.directory = c.directory.fd();
    add_files(c, add);
    if (c.processed == 0 || c.run.in.file == nullptr) return;
    Run& run = c.run;
    while (read_member_header(run.in, run.header, run.counts)) {
        // Dropped when a file of this run took its name.
        add.added.count(run.header.name()) != 0 ? skip_member(run.in, run.counts.packed_size) : copy_member(run);
    }
}

void delete_command(CommandRun& c) {
    if (!c.old.has_title) return;
    copy_unselected_members(c, [&c] {
        skip_member(c.run.in, c.run.counts.packed_size);
        ++c.processed;
    });
}

// r packs the members it replaces on several threads when the run has
// them, found ahead of the member loop in a second reading of the old
// archive; otherwise each is packed in its turn.
void replace_command(CommandRun& c) {
    if (!c.old.has_title) return;
    Run& run = c.run;
    std::unique_ptr<MemberPacker> packer;
    std::unique_ptr<ReplacementLookahead> lookahead;
    if (c.threads > 1) {
        packer = std::make_unique<MemberPacker>(run.out, run.header, run.counts, run.compressor(), run.report,
                                                c.threads, &run.in);
        lookahead = std::make_unique<ReplacementLookahead>(*packer, c.update->reopen_old_archive(), c.directory.fd(),
                                                           c.selection.argc(), c.selection.argv());
        if (!lookahead->usable()) lookahead.reset();
    }
    copy_unselected_members(c, [&] {
        if (lookahead ? lookahead->replace(run) : replace_member(run, c.directory.fd())) {
            ++c.processed;
        } else {
            copy_member(run);
            if (c.selection.argc() > 3) run.member_failed = true;
        }
    });
}

}  // namespace jov
