// Entry point: runs one command; a fatal error ends the run with status 1,
// and returning from main runs the exit handler that removes an unfinished
// temporary archive.
#include "jov/common.h"
#include "jov/driver.h"

int main(int argc, char** argv) {
    try {
        return jov::run_archiver(argc, argv);
    } catch (const jov::FatalError&) {
        return 1;
    }
}
