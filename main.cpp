// Entry point: runs one command; a fatal error ends the run with status 1.
// Whatever the run left open is closed on the way out, which also removes
// an unfinished temporary archive.
#include "jov/common.h"
#include "jov/driver.h"

int main(int argc, char** argv) {
    int status = 1;
    try {
        status = jov::run_archiver(argc, argv);
    } catch (const jov::FatalError&) {
        status = 1;
    }
    jov::close_run_files();
    return status;
}
