// SHA-256 of a byte string, as lowercase hex; for checking extracted files
// against published digests.
#pragma once

#include <string>

namespace jov_test {
std::string sha256_hex(const std::string& data);
}
