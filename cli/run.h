// The jov program's commands, as main and the harnesses that run several
// commands in one process call them.
#pragma once

namespace jov {

// Runs one command; returns the exit status: 0, 2 when a member failed, or
// 1 when a fatal condition ended the run (its message written first).
int run_archiver(int argc, char** argv);

// Removes an unfinished temporary archive and ends the update's lock: the
// part of a run that outlives its objects, for the exit handler. Harnesses
// that run several commands in one process call it after each.
void close_run_files();
// Removes an unfinished temporary archive alone: the exit handler.
void remove_temp_archive();

}  // namespace jov
