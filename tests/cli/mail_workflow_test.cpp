// Whole runs of the mail workflow: archives read from standard input and
// written to standard output, archives quoted or indented by a mail client,
// the t command, the title line of a new archive, and the statuses that
// tell a script that nothing (or not everything) was found.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "archive_reader.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

// A name used both as the file name under a scratch directory and as the member name in the
// archive, with the exact bytes that extraction must give back.
struct Sample {
    std::string name;
    std::string content;
};

// Built on the first call and then shared by the tests, so the reference stays valid. The order is
// part of the contract: it is the order of the members in the archive, samples()[0] must stay
// letter.txt for the p test, and the expected output of t names the samples in this order. The
// contents also fix expected text, such as the listing line of runs.dat.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> s = [] {
        std::string letter;
        for (int i = 0; i < 80; ++i) letter += "Line " + std::to_string(i) + " of a letter that goes by mail.\n";
        return std::vector<Sample>{{"letter.txt", letter},
                                   {"noise.bin", random_bytes(900, 5)},
                                   {"runs.dat", skewed_bytes(30000, 6)},
                                   {"empty", ""}};
    }();
    return s;
}

std::vector<std::string> sample_names() {
    std::vector<std::string> names;
    for (const Sample& s : samples()) names.push_back(s.name);
    return names;
}

void write_samples(const fs::path& dir) {
    for (const Sample& s : samples()) write_file(dir / s.name, s.content);
}

// Compares bytes, so a changed line end or a cut file fails. ASSERT_TRUE leaves only this
// function: after a missing file the remaining samples go unchecked, but the calling test carries
// on.
void expect_samples_in(const fs::path& dir) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(fs::exists(dir / s.name));
        EXPECT_EQ(read_file(dir / s.name), s.content);
    }
}

// The samples packed by "jov a mail.jov ..." (title "JOV e-mailable archive: mail.jov").
const std::string& sample_archive() {
    // Packed by the first test that asks and kept in memory, so later callers do not depend on the
    // scratch directory, which ends with the lambda.
    static const std::string text = [] {
        ScratchDir dir;
        write_samples(dir.path());
        std::vector<std::string> args{"a", "mail.jov"};
        for (const std::string& n : sample_names()) args.push_back(n);
        const RunResult r = run_jov(dir.path(), args);
        // ASSERT_EQ cannot be used here, because it needs a function that returns void. A throw
        // also leaves the static uninitialized, so the next caller tries the packing again instead
        // of getting an empty archive.
        if (r.status != 0) throw std::runtime_error(r.err);
        return read_file(dir / "mail.jov");
    }();
    return text;
}

// Takes its own copy of the arguments and appends the sample names, so {"a", "-"} becomes a -
// letter.txt noise.bin runs.dat empty.
std::vector<std::string> with_names(std::vector<std::string> args) {
    for (const std::string& n : sample_names()) args.push_back(n);
    return args;
}

// Empty text also sets close_stdin. A caller that wants standard input to come from a file passes
// "" here and then sets stdin_file itself.
RunOptions stdin_text(const std::string& text) {
    RunOptions o;
    o.input = text;
    o.close_stdin = text.empty();
    return o;
}

// Splits at LF and drops it; a CR stays part of its line. The text must end with LF, as the
// archives here do. "a\n\nb\n" gives "a", "" and "b": empty lines are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The suffix goes in before the LF, which is how "\r" turns the line ends into CR LF: "a\nb\n"
// with "> " and "\r" becomes "> a\r\n> b\r\n".
std::string each_line(const std::string& text, const std::string& before, const std::string& after = "") {
    std::string out;
    for (const std::string& line : lines_of(text)) out += before + line + after + "\n";
    return out;
}

// Code lines cut to width characters, as a mailer that re-wraps lines would.
std::string rewrapped(const std::string& text, std::size_t width) {
    // The first line is copied whole, since a title broken in two would no longer be one title
    // line; only the lines after it are cut.
    std::string out;
    bool title = true;
    for (const std::string& line : lines_of(text)) {
        if (title) {
            out += line + "\n";
            title = false;
            continue;
        }
        // At width 41 a line of 72 characters becomes one of 41 and one of 31, as substr stops at
        // the end of the line. The pieces are not joined with the next line, and an empty line
        // yields no output at all.
        for (std::size_t pos = 0; pos < line.size(); pos += width) out += line.substr(pos, width) + "\n";
    }
    return out;
}

// U+FEFF in UTF-8, three bytes that come before the comma of the title line.
const std::string BOM = "\xEF\xBB\xBF";

// ---------------------------------------------------------------- "-"

TEST(StreamArchive, WrittenToStandardOutputAndReadFromStandardInput) {
    ScratchDir dir;
    write_samples(dir.path());
    // Standard output carries the archive itself, so every message of this run has to be on
    // standard error; one stray line in made.out would break the comparison below.
    const RunResult made = run_jov(dir.path(), with_names({"a", "-"}));
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(made.err.ends_with("New archive on standard output\n  4 file(s) processed.\n")) << made.err;
    EXPECT_EQ(entry_names(dir.path()).size(), samples().size()) << "no file other than the samples";
    // The same archive as one written to a file, but for the name in its title.
    const std::string& named = sample_archive();
    // Replaces only the title line: everything after its LF must match the archive that a separate
    // run wrote to mail.jov. This holds only as long as packing the same samples twice gives the
    // same text.
    EXPECT_EQ(made.out, ",JOV e-mailable archive: -\n" + named.substr(named.find('\n') + 1));

    write_file(dir / "saved.txt", made.out);
    // A file can be read again from an earlier position and a pipe cannot, so both are tried to
    // show that reading does not depend on seeking.
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "standard input is a file" : "standard input is a pipe");
        ScratchDir out;
        // These options serve the four runs below, each of which is given the whole archive anew.
        RunOptions o = stdin_text(from_file ? "" : made.out);
        if (from_file) o.stdin_file = (dir / "saved.txt").string();
        const RunResult x = run_jov(out.path(), {"x", "-"}, o);
        EXPECT_EQ(x.status, 0) << x.err;
        expect_samples_in(out.path());
        EXPECT_EQ(entry_names(out.path()).size(), samples().size());

        // The member's bytes must be all there is on standard output, with nothing of the title or
        // the progress messages mixed in.
        const RunResult p = run_jov(out.path(), {"p", "-", "letter.txt"}, o);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, samples()[0].content);

        const RunResult l = run_jov(out.path(), {"l", "-"}, o);
        EXPECT_EQ(l.status, 0);
        // The line is tied to skewed_bytes(30000, 6): a change of size or seed in samples()
        // changes it too.
        EXPECT_NE(l.out.find("runs.dat            30000 666D -lh5-\n"), std::string::npos) << l.err;

        const RunResult t = run_jov(out.path(), {"t", "-"}, o);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.err.find("Testing noise.bin . OK\n"), std::string::npos) << t.err;
    }
}

TEST(StreamArchive, UpdatesRefuseItAndAFileNamedDashIsReachable) {
    ScratchDir dir;
    write_samples(dir.path());
    // When a command is refused, the usage text comes on standard error with an empty line before
    // and after it; --help prints the same text without them.
    const std::string usage = "\n" + read_file(fs::path(JOV_SOURCE_DIR) / "tests/data/golden/usage.txt") + "\n";
    for (const char* command : {"r", "d"}) {
        SCOPED_TRACE(command);
        // The input is a sound archive that does hold letter.txt, so the refusal can only come
        // from the combination of the command with "-".
        const RunResult r = run_jov(dir.path(), {command, "-", "letter.txt"}, stdin_text(sample_archive()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
    // Only the exact argument "-" means the standard streams. "./-" names a file, so the archive
    // goes there and standard output stays empty.
    const RunResult a = run_jov(dir.path(), {"a", "./-", "letter.txt"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(read_archive(read_file(dir / "-")).members.size(), 1u);
    EXPECT_EQ(run_jov(dir.path(), {"t", "./-"}).status, 0);
}

// An archive whose members both prompt when "kept" exists: one needs a new
// name, the other asks before overwriting.
std::string prompting_archive() {
    // This member comes first on purpose: the prompts follow the order of the members, so the
    // terminal test has to answer with a file name first and with y second.
    MemberSpec outside;
    outside.name = "../escape";
    outside.data = "renamed on the terminal\n";
    MemberSpec existing;
    existing.name = "kept";
    existing.data = "new contents";
    return build_archive({outside, existing});
}

// With the archive on standard input there is nobody to answer a prompt
// from there: each one is declined, and the run says that not everything
// was done. The same holds for an archive named /dev/stdin.
TEST(StreamArchive, PromptsAreDeclinedWithoutATerminal) {
    const std::string text = prompting_archive();
    for (const char* archive : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        // Extraction runs one level down, so that "../escape" would land in the scratch directory,
        // where the last check of this test would see it.
        fs::create_directory(dir / "work");
        write_file(dir / "work/kept", "old contents");
        const RunResult r = run_jov(dir / "work", {"x", archive}, stdin_text(text));
        // Status 2 stands for a run that finished but left something out; the refused updates
        // above give 1.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("Can't open ../escape\nNew filename: Not extracted\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("File kept already exists.  Overwrite it?  \nNot extracted\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dir / "work/kept"), "old contents");
        EXPECT_EQ(entry_names(dir / "work"), std::set<std::string>{"kept"});
        EXPECT_EQ(entry_names(dir.path()), std::set<std::string>{"work"});
    }
}

// With a terminal, the prompts are answered there, never from the archive.
TEST(StreamArchive, PromptsAreAnsweredFromTheTerminal) {
    ScratchDir dir;
    write_file(dir / "kept", "old contents");
    RunOptions o = stdin_text(prompting_archive());
    // One line for each prompt, in member order: "safe" is the new name for ../escape, and "y"
    // allows kept to be overwritten. With both answered, nothing is left out and the status is 0.
    o.terminal_input = "safe\ny\n";
    const RunResult r = run_jov(dir.path(), {"x", "-"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "safe"), "renamed on the terminal\n");
    EXPECT_EQ(read_file(dir / "kept"), "new contents");
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"kept", "safe"}));
}

// ---------------------------------------------------------------- mail forms

TEST(MailForms, QuotedIndentedAndMarkedArchivesExtractExactly) {
    const std::string& text = sample_archive();
    struct Form {
        const char* name;
        std::string message;
    };
    // Ordinary text before the archive, which must be passed over. It ends with LF so that the
    // first prefix stands at the start of a line.
    const std::string reply_head = "On Monday, someone wrote:\n";
    const Form forms[] = {
        {"quoted once", reply_head + each_line(text, "> ") + "\n-- \nsignature\n"},
        {"quoted twice", reply_head + each_line("> Here it is:\n" + text, "> > ")},
        {"quoted without a blank", each_line(text, ">")},
        {"indented by blanks", "Note\n" + each_line(text, "    ")},
        {"indented by a tab", each_line(text, "\t")},
        {"bar prefix", each_line(text, "| ")},
        {"byte-order mark", BOM + text},
        {"byte-order mark and CR LF", BOM + each_line(text, "", "\r")},
        {"quoted and CR LF", each_line(text, "> ", "\r")},
        {"re-wrapped, then quoted", each_line(rewrapped(text, 41), "> ")},
        {"quoted, some lines without the prefix",
         [&] {
             std::string out;
             int i = 0;
             for (const std::string& line : lines_of(text)) out += (i++ % 3 == 2 ? "" : "> ") + line + "\n";
             return "> " + out.substr(2);
         }()},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        ScratchDir dir;
        write_file(dir / "message.txt", form.message);
        // A directory of its own keeps the extracted samples apart from the message.
        fs::create_directory(dir / "out");
        const RunResult r = run_jov(dir / "out", {"x", "../message.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The title is echoed without its comma and without the quote prefix or byte-order mark,
        // so this also checks that the prefix was taken off.
        EXPECT_TRUE(r.err.starts_with("\nJOV e-mailable archive: mail.jov")) << r.err;
        expect_samples_in(dir / "out");
        // The same message goes through a pipe as well, since the form has to be recognized there
        // without going back in the input.
        const RunResult piped = run_jov(dir.path(), {"t", "-"}, stdin_text(form.message));
        EXPECT_EQ(piped.status, 0) << piped.err;
    }
}

// A byte-order mark before the title line once hid it, and a later code
// line that began with ',' was taken for the title.
TEST(MailForms, ByteOrderMarkBeforeAnArchiveWithACommaLine) {
    ScratchDir dir;
    std::string text;
    // Whether a code line begins with ',' depends on the packed data, so seeds are tried until one
    // gives such a line. The loop ends before writing again, which leaves on disk the noise that
    // belongs to the chosen archive.
    for (std::uint32_t seed = 1; seed < 400 && text.empty(); ++seed) {
        write_file(dir / "noise", random_bytes(2000, seed));
        // The a command adds to an archive that exists, so without this the archive would carry
        // over from one seed to the next. On the first round there is nothing to remove, which is
        // no error.
        fs::remove(dir / "arc");
        ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "noise"}).status, 0);
        const std::string candidate = read_file(dir / "arc");
        // The search starts at the LF that ends the title, so the title's own comma at offset 0
        // does not count.
        if (candidate.find("\n,", candidate.find('\n')) != std::string::npos) text = candidate;
    }
    ASSERT_FALSE(text.empty()) << "no archive with a code line that begins with ','";
    const std::string noise = read_file(dir / "noise");
    write_file(dir / "marked", BOM + text);
    // Removed so that x has no existing file to ask about, and so that the bytes read back can
    // only come from the archive.
    fs::remove(dir / "noise");
    const RunResult r = run_jov(dir.path(), {"x", "marked"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "noise"), noise);
}

// A quoted line is a title line only when it reads ",JOV e-mailable
// archive:" after its prefix; a prefix is at most 16 characters.
TEST(MailForms, WhatCountsAsATitleLine) {
    // Titles that are found go on with the archive's code; those that are
    // not, with plain words (a code line can begin with ',' and would then
    // be a title line of its own).
    const std::string code = sample_archive().substr(sample_archive().find('\n'));
    // Like code, this begins with the LF that ends the title line, so either can be appended
    // straight to a title.
    const std::string words = "\nplain words\n";
    struct Case {
        const char* name;
        std::string text;
        int status;
    };
    // The first two cases sit on either side of the limit: 8 + 8 = 16 prefix characters are
    // accepted, 17 are not. A title at the very start of a line may read anything after its comma;
    // behind a prefix the full mark is required, up to its colon.
    const Case cases[] = {
        {"16 prefix characters", std::string(8, '>') + std::string(8, ' ') + ",JOV e-mailable archive: m" + code, 0},
        {"17 prefix characters", std::string(17, ' ') + ",JOV e-mailable archive: m" + words, 2},
        {"other title after a prefix", "> ,Other title" + words, 2},
        {"mark cut short", "> ,JOV e-mailable archive" + words, 2},
        {"other title at the line start", ",Other title" + code, 0},
        {"mark that is not at the start", "Note\n" + BOM + ",JOV e-mailable archive: m" + words, 2},
        {"broken byte-order mark", "\xEF\xBB,JOV e-mailable archive: m" + words, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "msg", c.text);
        const RunResult r = run_jov(dir.path(), {"t", "msg"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("No archive found in msg\n"), std::string::npos) << r.err;
        }
    }
}

// A quoted archive is read through a filter; a still knows it for the
// archive itself when it walks the directory that holds it.
TEST(MailForms, AddingTheDirectoryOfAQuotedArchiveLeavesTheArchiveOut) {
    ScratchDir dir;
    write_file(dir / "q.jov", each_line(sample_archive(), "> "));
    write_file(dir / "new.txt", "new\n");
    // Walking "." meets both files. Leaving out q.jov is not a failure, so the status stays 0.
    const RunResult r = run_jov(dir.path(), {"a", "q.jov", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Skipping ./q.jov: the archive itself\n"), std::string::npos) << r.err;
    // Compared as a set, so the order is left open. The new member keeps the "./" from the walk,
    // and the four members of the quoted archive must still be there after the update.
    const std::vector<std::string> listed = member_names(dir / "q.jov");
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{"./new.txt", "letter.txt", "noise.bin", "runs.dat", "empty"}));
}

// ---------------------------------------------------------------- titles

TEST(Titles, CarryTheBaseNameOnlyWithinSeventyTwoCharacters) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    const std::string deep = "home/someone/private/projects";
    fs::create_directories(dir / deep);
    struct Case {
        std::string archive;
        std::string title;
    };
    // 64 characters, too long for the title: ",JOV e-mailable archive: " takes 25 of the 72, which
    // leaves 47 for the name.
    const std::string long_name = std::string(60, 'n') + ".jov";
    // None of the directories may show up in a title. In the last case the tab, the \x01 and each
    // of the two bytes of the UTF-8 letter become a '?' of their own, hence one '?' before "here"
    // and three after it.
    const Case cases[] = {
        {deep + "/short.jov", ",JOV e-mailable archive: short.jov"},
        {deep + "/" + long_name, ",JOV e-mailable archive: " + long_name.substr(0, 47)},
        {"tab\there\x01\xC3\xA9.jov", ",JOV e-mailable archive: tab?here???.jov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const RunResult r = run_jov(dir.path(), {"a", c.archive, "f"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = read_file(dir / c.archive);
        const std::string title = text.substr(0, text.find('\n'));
        EXPECT_EQ(title, c.title);
        EXPECT_LE(title.size(), 72u);
        // A cut or altered title must not keep the archive from being read.
        EXPECT_EQ(run_jov(dir.path(), {"t", c.archive}).status, 0);
    }
}

// The title is the sender's text: its controls, C1 ones in UTF-8 included,
// never reach the terminal; other UTF-8 text does.
TEST(Titles, EchoShowsControlsAsQuestionMarks) {
    ScratchDir dir;
    ArchiveOptions options;
    // The literal is split after \x9B because a hex escape takes in every hex digit that follows,
    // and "31" would become part of it. Each control gives a single '?', also when it is two bytes
    // long in UTF-8, as \xC2\x9B and \xC2\x85 are.
    options.title =
        "JOV e-mailable archive: \xC2\x9B"
        "31m\x1B[0m caf\xC3\xA9\xC2\x85";
    write_file(dir / "arc", build_archive({}, options));
    const RunResult r = run_jov(dir.path(), {"l", "arc"});
    // An archive without members is still an archive: 0 files and status 0, unlike a file in which
    // no archive is found.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nJOV e-mailable archive: ?31m?[0m caf\xC3\xA9?\n\n  0 file(s) processed.\n");
}

// ---------------------------------------------------------------- statuses

TEST(Statuses, NoArchiveAndNamesNotInItEndWithTwo) {
    ScratchDir dir;
    write_file(dir / "notes.txt", "just a letter\nwith no archive in it\n");
    write_file(dir / "mail.jov", sample_archive());
    for (const char* command : {"l", "x", "p", "t", "d", "r"}) {
        SCOPED_TRACE(command);
        const RunResult none = run_jov(dir.path(), {command, "notes.txt", "letter.txt"});
        EXPECT_EQ(none.status, 2);
        // l prints its count on standard output and the others on standard error. Joining the two
        // streams for l lets one expected text serve all six commands.
        const std::string none_report = std::string(command) == "l" ? none.err + none.out : none.err;
        EXPECT_EQ(none_report, "No archive found in notes.txt\n  0 file(s) processed.\n");

        // A plain name and a wildcard pattern, neither of which matches; both are reported as
        // typed, in the order of the arguments.
        const RunResult missing = run_jov(dir.path(), {command, "mail.jov", "nothere", "no?here"});
        EXPECT_EQ(missing.status, 2);
        // l's count is on standard output, with its listing.
        const bool lists = std::string(command) == "l";
        const std::string unmatched = "nothere: not in archive\nno?here: not in archive\n";
        const std::string count = "  0 file(s) processed.\n";
        // For l the title is on standard output too, so its standard error must be exactly the two
        // reports. The other commands echo the title before them, so there only the end is
        // compared.
        EXPECT_TRUE(lists ? missing.err == unmatched && missing.out.ends_with(count)
                          : missing.err.ends_with(unmatched + count))
            << missing.err;
    }
    // The loop has also run d and r on this archive; with no name matched, they must leave it as
    // it was, byte for byte.
    EXPECT_EQ(read_file(dir / "mail.jov"), sample_archive());
    const RunResult piped = run_jov(dir.path(), {"x", "-"}, stdin_text("Subject: hello\n\nno archive\n"));
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.err, "No archive found in standard input\n  0 file(s) processed.\n");
    // a keeps refusing to replace a file that is not an archive.
    const RunResult add = run_jov(dir.path(), {"a", "notes.txt", "mail.jov"});
    // An error that stops the command gives 1, where the searches above that found nothing gave 2.
    EXPECT_EQ(add.status, 1);
    EXPECT_EQ(add.err, "\nNot an archive: notes.txt\n");
}

// ---------------------------------------------------------------- t

TEST(TestCommand, ChecksEveryMemberAndWritesNothing) {
    MemberSpec good;
    good.name = "good";
    good.data = "sound data\n";
    MemberSpec damaged = good;
    damaged.name = "damaged";
    // Flipping one bit makes the stored checksum differ from the right one for certain, while the
    // data stays sound: the member unpacks and fails only at the comparison. The cast is needed
    // because ^ works on int.
    damaged.crc = static_cast<std::uint16_t>(crc16(good.data) ^ 1);
    MemberSpec unknown = good;
    unknown.name = "unknown";
    unknown.method = "-lh6-";
    ScratchDir dir;
    write_file(dir / "good.jov", sample_archive());
    // The good member is repeated at the end to show that testing goes on after a failure.
    write_file(dir / "bad.jov", build_archive({good, damaged, unknown, good}));
    // Taken after both archives are written, so the comparison at the end shows only what the t
    // runs themselves left behind.
    const std::set<std::string> before = entry_names(dir.path());

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The dots grow with the size of the member: none for the empty one, one for 900 bytes, four
    // for 30000. The final count includes members that failed. In the last case the name good
    // stands for two members, yet one is tested and counted, and the damaged one does not affect
    // the status. T works as t does.
    const Case cases[] = {
        {{"t", "good.jov"},
         0,
         "\nJOV e-mailable archive: mail.jov\n\n"
         "Testing letter.txt . OK\nTesting noise.bin . OK\nTesting runs.dat .... OK\nTesting empty OK\n"
         "  4 file(s) processed.\n"},
        {{"t", "bad.jov"},
         2,
         "\nJOV e-mailable archive: test.arc\n\n"
         "Testing good . OK\nTesting damaged . CRC error\nTesting unknown Unknown method: 54\n"
         "Testing good . OK\n  4 file(s) processed.\n"},
        {{"T", "bad.jov", "good"},
         0,
         "\nJOV e-mailable archive: test.arc\n\nTesting good . OK\n  1 file(s) processed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult r = run_jov(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(entry_names(dir.path()), before);
}

// ---------------------------------------------------------------- options

TEST(Options, HelpAndVersionOnStandardOutput) {
    ScratchDir dir;
    const std::string usage = read_file(fs::path(JOV_SOURCE_DIR) / "tests/data/golden/usage.txt");
    // Help that was asked for is a normal result: plain usage text on standard output and status
    // 0.
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const RunResult r = run_jov(dir.path(), {option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
    const RunResult v = run_jov(dir.path(), {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "jov 1.00\n");
    EXPECT_EQ(v.err, "");
    // An unknown option is an error even with an archive name after it: status 1, and the usage
    // text moves to standard error with an empty line on either side.
    const RunResult bad = run_jov(dir.path(), {"--verbose", "arc"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "\n" + usage + "\n");
    EXPECT_EQ(bad.out, "");
}

}  // namespace
