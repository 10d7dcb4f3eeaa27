/*
 * Gives the tests temporary directories, whole-file reads and writes, directory listings and
 * generated data. A scratch directory that cannot be made, or a file that cannot be opened, ends
 * in a std::runtime_error, so a test does not go on with missing data. The generators draw on
 * nothing but their arguments, so the same size and seed give the same bytes again.
 */
#include "test_util.h"

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace jov_test {

std::string concatenated(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const std::string_view piece : pieces) out += piece;
    return out;
}

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "jov-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // The error-code overloads keep the destructor from throwing. Owner rights are added first,
    // since a test may have taken them from the directory, and it could then not be emptied.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> entry_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        // Links are asked about first because is_directory and is_regular_file follow them: a link
        // to a directory would otherwise be noted as "dir".
        if (entry.is_symlink()) {
            tree[name] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[name] = "dir";
        } else if (entry.is_regular_file()) {
            tree[name] = "file:" + read_file(entry.path());
        } else {
            tree[name] = "other";
        }
    }
    return tree;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    // A xorshift state of zero stays zero for good, so seed 0 is swapped for a fixed nonzero one.
    std::uint32_t x = seed ? seed : 0x9E3779B9u;
    std::string out(n, '\0');
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string repeated_to(const std::string& piece, std::size_t n) {
    std::string out;
    // The loop can overshoot n by less than one piece, which the extra room takes in before the
    // cut.
    out.reserve(n + piece.size());
    while (out.size() < n) out += piece;
    out.resize(n);
    return out;
}

std::string skewed_bytes(std::size_t n, std::uint32_t seed) {
    std::uint32_t x = seed ? seed : 0x9E3779B9u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        const std::uint32_t r = next();
        // One draw in four adds a run of 1 to 300 equal letters, one in four a copy of earlier
        // bytes, and two in four a single character.
        switch (r % 4) {
            case 0:
                out.append(1 + (r >> 8) % 300, static_cast<char>('a' + (r >> 20) % 4));
                break;
            case 1:
                if (out.size() > 10) {
                    const std::size_t back = 1 + (r >> 8) % std::min<std::size_t>(out.size(), 9000);
                    const std::size_t len = 3 + (r >> 22) % 40;
                    // Copying byte by byte lets source and target overlap: with back 1 the last
                    // byte is repeated len times.
                    for (std::size_t i = 0; i < len; ++i) out.push_back(out[out.size() - back]);
                }
                break;
            default:
                // When the top four bits of r are zero, about one draw in sixteen, the character
                // gets its high bit set, so bytes above 127 occur too.
                out.push_back(static_cast<char>("etaoin shrdlu\n"[(r >> 8) % 14] ^ ((r >> 28) == 0 ? 0x80 : 0)));
        }
    }
    // The last run or copy may reach past n.
    out.resize(n);
    return out;
}

fs::path interop_dir() { return JOV_INTEROP_DIR; }

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // A failed query gives an empty list, not an exception.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

}  // namespace jov_test
