// Entry point: runs one command, which ends with status 1 on a fatal error.
#include "run.h"

int main(int argc, char** argv) {
    const jov::ProgramStart start = jov::read_program_start();  // before any thread exists
    return jov::run_archiver(argc, argv, start);
}
