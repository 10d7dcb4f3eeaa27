// Runs the built jov binary in a directory and captures what it did.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace jov_test {

struct RunResult {
    int status = -1;      // exit status, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
    long max_rss_kb = 0;  // the run's peak resident set size in KiB
};

struct RunOptions {
    std::string input;         // standard input (closed after it)
    bool close_stdin = false;  // no standard input at all (end of input at once)
    std::string stdin_file;    // when set, standard input is this file, opened for reading
    // When set, the run gets a pseudo-terminal as its controlling terminal
    // (standard streams stay as above), and this text is typed on it.
    std::string terminal_input;
    long file_size_limit = -1;            // RLIMIT_FSIZE in bytes, -1 for none (SIGXFSZ keeps its
                                          // default action: the program must ignore it itself)
    std::vector<int> closed_descriptors;  // of 0, 1 and 2: closed when the program starts
    int umask = -1;                       // the program's umask, -1 for the test's own
    int user = -1;                        // run under this user and group id (no other groups),
    int group = -1;                       // -1 for the test's own; needs root
    int timeout_seconds = 60;             // killed after this (status 128 + SIGKILL)
    // Set in the run's environment, over the test's own ("NAME=value").
    std::vector<std::string> environment;
    // When standard error first holds trigger_err, on_trigger runs with the
    // run's process id: to signal it, or to change its files in mid-run.
    std::string trigger_err;
    std::function<void(int pid)> on_trigger;
};

// Runs "jov args..." with dir as the working directory, in a session of its
// own: the run has no controlling terminal unless terminal_input is set.
// Several runs may go on at once from different threads: no run inherits
// another's pipes.
RunResult run_jov(const fs::path& dir, const std::vector<std::string>& args, const RunOptions& options = {});

// The binary under test.
std::string jov_binary();

// The temporary archives (jov*.tmp) in a directory, or with suffix ".jov"
// the complete ones kept after a failed rename.
std::vector<std::string> temp_archives(const fs::path& dir, const std::string& suffix = ".tmp");

// A user and group id that nothing on the machine belongs to, for runs as
// another user (which need root).
inline constexpr int OTHER_USER = 54321;

// Makes dir a directory of OTHER_USER's that they may search and write but
// not read (mode 0300), holding a file "f" of theirs, and returns the
// options that run jov as them there.
RunOptions unreadable_directory_of_other_user(const fs::path& dir);

// True when the last line of text is a message about a file the system
// refused: start, a blank, the file's name, ": " and the system's reason.
// An empty name or reason takes any.
bool ends_with_refusal(const std::string& text, const std::string& start, const std::string& name = "",
                       const std::string& reason = "");

}  // namespace jov_test
