// Entry point: runs one command, which ends with status 1 on a fatal error.
#include <clocale>

#include "run.h"

int main(int argc, char** argv) {
    // The user's character set, for the listing's display widths: only
    // LC_CTYPE, so that messages and numbers stay as they are.
    std::setlocale(LC_CTYPE, "");
    const jov::ProgramStart start = jov::read_program_start();  // before any thread exists
    return jov::run_archiver(argc, argv, start);
}
