// The member work of the commands that read an archive: x, p, t and l.
// They read every archive of the text, one after another, and stop once
// every name given has met its members. x, p and t decode the members on
// several threads when the run has them (the reader decodes them ahead of
// their turn), or each in its turn in the member loop.
#include "commands.h"
#include "extract_files.h"
#include "listing.h"
#include "parallel/member_reader.h"

namespace jov {

namespace {

// What is done with each member selected.
struct Reading {
    Destination destination;
    Extraction how;    // x's prompts' answers, directory and policy; quiet
    Listing* listing;  // l: listed, not extracted
};

// The members of one archive in the member loop; true when its member list
// ended, false when every name had been met before.
bool read_in_member_loop(CommandRun& c, const Reading& reading) {
    Run& run = c.run;
    const std::int32_t archive_start = c.processed;
    while (read_member_header(run.in, run.header, run.counts)) {
        const char* name = run.header.name();
        if (!c.selection.selects(name)) {
            skip_member(run.in, run.counts.packed_size);
            continue;
        }
        c.selection.note(name);
        if (reading.listing != nullptr) {
            reading.listing->member(run.header, run.counts, c.processed == archive_start);
            skip_member(run.in, run.counts.packed_size);
        } else {
            extract_member(run, reading.destination, reading.how);
        }
        ++c.processed;
        if (c.selection.all_met(c.processed)) return false;
    }
    return true;
}

// The members of one archive through the reader, as read_in_member_loop.
bool read_with_reader(CommandRun& c, const Reading& reading) {
    Run& run = c.run;
    MemberReader reader(run.in, run.header, run.counts, run.decoder, c.threads, reading.destination, c.selection.argc(),
                        c.selection.argv());
    const MemberExtraction extraction = [&](const DecodedData* decoded) {
        return extract_member(run, reading.destination, reading.how, decoded);
    };
    while (reader.next()) {
        c.selection.note(run.header.name());
        reader.extract(extraction);
        ++c.processed;
        if (c.selection.all_met(c.processed)) return false;
    }
    // What was read ahead goes back to the text, for the next archive.
    text_detach_tape(c.run.in);
    return true;
}

// Finds the title line of the text's next archive, and shows it as the
// first one's was shown (on title_echo); the listing takes its title.
bool open_next_archive(TextStream& in, std::FILE* title_echo, Listing* listing) {
    TitleLine title;
    if (text_open_next(in, title) <= 0) return false;
    std::fputs(title.shown().c_str(), title_echo);
    if (listing != nullptr) listing->set_title(title.title());
    return true;
}

// Every archive of the text in turn, until the names are all met.
void read_archives(CommandRun& c, const Reading& reading) {
    if (!c.old.has_title) return;
    const bool threaded = c.threads > 1 && reading.listing == nullptr;
    // l's table shows its titles with it; in JSON form they stay on the error stream.
    std::FILE* const title_echo =
        reading.listing != nullptr && reading.listing->form() == ListingForm::table ? stdout : stderr;
    while ((threaded ? read_with_reader(c, reading) : read_in_member_loop(c, reading)) &&
           open_next_archive(c.run.in, title_echo, reading.listing)) {
    }
}

}  // namespace

void extract_command(CommandRun& c) {
    // The prompts' answers, when they cannot come from standard input.
    FileHandle answers(nullptr, std::fclose);
    std::FILE* answer_stream = stdin;
    if (c.old.shares_standard_input) {
        answer_stream = open_answers(c.old);
        answers.reset(answer_stream);
    }
    const Extraction how{answer_stream, c.directory.fd(), c.options.overwrite, c.options.quiet};
    read_archives(c, {Destination::file, how, nullptr});
}

void print_command(CommandRun& c) {
    read_archives(c, {Destination::standard_output, {stdin, AT_FDCWD, Overwrite::ask, c.options.quiet}, nullptr});
}
void test_command(CommandRun& c) {
    read_archives(c, {Destination::none, {stdin, AT_FDCWD, Overwrite::ask, c.options.quiet}, nullptr});
}
void list_command(CommandRun& c) {
    Listing listing(c.listing, stdout);
    listing.set_title(c.old.title);
    read_archives(c, {Destination::none, {stdin, AT_FDCWD, Overwrite::ask, false}, &listing});
}

}  // namespace jov
