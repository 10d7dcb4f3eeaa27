// Placeholder until the command line lands.
#include "jov/driver.h"

namespace jov {
int run_archiver(int, char**) { return 1; }
}  // namespace jov
