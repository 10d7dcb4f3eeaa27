// Entry point: runs one command, which ends with status 1 on a fatal error.
// Whatever the run left open is closed on the way out, which also removes
// an unfinished temporary archive.
#include "run.h"

int main(int argc, char** argv) {
    const int status = jov::run_archiver(argc, argv);
    jov::close_run_files();
    return status;
}
