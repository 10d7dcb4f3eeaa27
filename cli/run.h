// The jov program's commands, as main and the harnesses that run several
// commands in one process call them.
#pragma once

#include <sys/types.h>

namespace jov {

// What the program takes from its process once, at its start, before any
// thread exists: the umask, which can only be read by setting it for a
// moment (a thread creating a file meanwhile would get the wrong mode).
struct ProgramStart {
    mode_t umask;
};
ProgramStart read_program_start();

// Runs one command; returns the exit status: 0, 2 when a member failed, or
// 1 when a fatal condition ended the run (its message written first).
// Whatever the run left (an unfinished temporary archive, the update's
// lock) is gone when it returns.
int run_archiver(int argc, char** argv, const ProgramStart& start);

}  // namespace jov
