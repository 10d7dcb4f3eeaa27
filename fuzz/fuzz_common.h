// Shared set-up of the fuzz targets: a private scratch directory that the
// targets work in, standard streams that go nowhere, and a way to run one
// command of the archiver in-process, where a fatal message is an ordinary
// outcome rather than the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jov_fuzz {

// Creates the scratch directory and enters it (once per process); points
// standard input at /dev/null; caps the size of files written. The
// program's messages go to standard error, which libFuzzer's
// -close_fd_mask=2 silences while keeping its own and the sanitizers'.
void enter_scratch_directory();

// Runs "jov args..." in-process; returns the exit status (1 for a fatal
// error). Afterwards every file the run left open is closed.
int run_command(const std::vector<std::string>& args);

// What one in-process run gave: its status and what it wrote on standard
// output and standard error.
struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
    bool operator==(const Outcome&) const = default;
};

// Runs "jov args..." with JOV_THREADS set to threads (unset when null),
// its standard output and standard error caught in memory (files of no
// name, nothing on disk). Sanitizer reports still reach the real standard
// error.
Outcome run_captured(const std::vector<std::string>& args, const char* threads);

// The first byte of an input, which chooses what the input runs, and the
// rest; 0 and the whole input when it is empty.
std::uint8_t selector_of(const std::uint8_t*& data, std::size_t& size);

void write_whole_file(const char* name, const std::uint8_t* data, std::size_t size);
std::string read_whole_file(const char* name);

// The names of the entries of the scratch directory.
std::vector<std::string> entry_names();

// Removes every file of the scratch directory except those named.
void clear_scratch_directory(const std::vector<std::string>& keep);

}  // namespace jov_fuzz
