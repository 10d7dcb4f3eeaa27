// Small helpers shared by the tests: scratch directories and whole files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jov_test {

// The pieces one after the other. GCC 12 at -O3 warns of `"x" +
// std::string&&` (a false -Wrestrict); appending piece by piece does not.
std::string concatenated(std::initializer_list<std::string_view> pieces);

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path);
// The names of the entries of a directory (not recursive).
std::set<std::string> entry_names(const fs::path& dir);
void write_file(const fs::path& path, const std::string& bytes);

// Everything below dir, links not followed: each path relative to dir maps
// to "file:" and the contents, "dir", "link:" and the target, or "other".
std::map<std::string, std::string> tree_snapshot(const fs::path& dir);
std::vector<std::uint8_t> to_bytes(const std::string& s);

// Deterministic pseudo-random bytes (xorshift), for seeded generated data.
std::string random_bytes(std::size_t n, std::uint32_t seed);

// Bytes with a skewed distribution and long runs, compressible but varied.
std::string skewed_bytes(std::size_t n, std::uint32_t seed);

// piece over and over (not empty), cut at n bytes.
std::string repeated_to(const std::string& piece, std::size_t n);

// The CPUs of the calling thread's affinity mask, in order.
std::vector<int> allowed_cpus();

fs::path interop_dir();

}  // namespace jov_test
