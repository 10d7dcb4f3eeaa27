// The options of the command line, and the command line taken apart into
// them and the words that follow: the command letter, the archive and the
// names.
#pragma once

#include <fcntl.h>
#include <vector>

namespace jov {

// What x does with a file that already exists where a member goes.
enum class Overwrite {
    ask,    // the prompt decides
    force,  // replaced without a prompt (-f)
    keep,   // never replaced, never asked about (-k)
};

struct Options {
    const char* directory = nullptr;  // -C: where x writes and a and r read; null for the current one
    Overwrite overwrite = Overwrite::ask;
    bool quiet = false;  // -q: no progress marks and no member lines
    bool json = false;   // --json: the listing of l as JSON lines
};

struct CommandLine {
    enum class Action { run, help, version, usage };
    Action action = Action::usage;
    Options options;
    // argv without its options, as a command's run reads it: the program's
    // name, the command letter, the archive and the names, then a null.
    std::vector<char*> words;
    int word_count() const { return static_cast<int>(words.size()) - 1; }
};

// The directory that the files of a run are made in or read from: the
// current one, or the directory of -C, opened once as a descriptor so that
// every file is reached relative to the same directory however its path
// changes meanwhile.
class WorkingDirectory {
public:
    WorkingDirectory() = default;
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    // Opens name (the user's own: a link is followed) as the directory;
    // ends the run when it cannot.
    void open(const char* name);
    int fd() const { return fd_; }

private:
    int fd_ = AT_FDCWD;
};

// Takes argv apart. Options come before the command letter, between it and
// the archive, or both; "--" ends them, and every word from the archive on
// is a name, whatever it looks like. usage for an option that is unknown,
// lacks its value or has one it does not take.
CommandLine parse_command_line(int argc, char** argv);

}  // namespace jov
