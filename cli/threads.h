// The threads the program packs and decodes members with.
#pragma once

namespace jov {

// JOV_THREADS when it is a number from 1 up (at most 256), else the
// library's usable_threads(): the processors the process may use. 1 means
// the single-threaded path.
unsigned program_threads();

}  // namespace jov
