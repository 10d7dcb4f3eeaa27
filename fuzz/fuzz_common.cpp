#include "fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "jov/common.h"
#include "jov/driver.h"

namespace jov_fuzz {

namespace fs = std::filesystem;

// Extracted files are cut here: a header may claim gigabytes.
constexpr rlim_t FILE_SIZE_CAP = 4 << 20;

void enter_scratch_directory() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    std::string tmpl = (fs::temp_directory_path() / "jov-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) std::abort();
    if (!std::freopen("/dev/null", "r", stdin)) std::abort();
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = FILE_SIZE_CAP;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
}

int run_command(const std::vector<std::string>& args) {
    std::vector<std::string> store{"jov"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status;
    try {
        status = jov::run_archiver(static_cast<int>(store.size()), argv.data());
    } catch (const jov::FatalError&) {
        status = 1;
    }
    jov::close_run_files();
    std::clearerr(stdin);
    return status;
}

void write_whole_file(const char* name, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(name, "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

std::string read_whole_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entry_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::current_path())) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

void clear_scratch_directory(const std::vector<std::string>& keep) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::current_path())) {
        const std::string name = entry.path().filename().string();
        bool kept = false;
        for (const auto& k : keep) kept = kept || k == name;
        if (!kept) fs::remove_all(entry.path(), ec);
    }
}

}  // namespace jov_fuzz
