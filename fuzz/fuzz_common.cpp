#include "fuzz_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "format/format.h"
#include "archive/archive.h"
#include "run.h"

namespace jov_fuzz {

namespace fs = std::filesystem;

// Extracted files are cut here: a header may claim gigabytes.
constexpr rlim_t FILE_SIZE_CAP = 4 << 20;

// Sanitizers report on the file they are given, else on descriptor 2,
// which run_captured points elsewhere for a while.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

// The scratch directory goes in memory where there is a file system there
// (creating and removing files costs less), else under the temporary
// directory.
fs::path scratch_parent() {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    if (std::getenv("TMPDIR") == nullptr && fs::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0) return shm;
    return fs::temp_directory_path();
}

bool is_dev_null(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// An in-memory file to catch a stream in, emptied before each use.
class Catcher {
public:
    explicit Catcher(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
    }
    void empty() {
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    }
    std::string contents() const {
        std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
        if (!text.empty() && pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
        return text;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void enter_scratch_directory() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    // Run by hand (not under libFuzzer's -close_fd_mask=2, which hands the
    // sanitizers a file of its own), reports go to a copy of the real
    // standard error.
    if (!is_dev_null(2) && __sanitizer_set_report_fd != nullptr) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fcntl(2, F_DUPFD_CLOEXEC, 3))));
    }
    static std::string scratch = (scratch_parent() / "jov-fuzz-XXXXXX").string();
    if (mkdtemp(scratch.data()) == nullptr || chdir(scratch.c_str()) != 0) std::abort();
    // Gone at a normal exit (the end of a fuzzing run or a replay); a
    // crash leaves it for a look.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    });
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
    // Read once, while the process has no thread of the runs'.
    static const jov::ProgramStart start = jov::read_program_start();
    int status;
    try {
        status = jov::run_archiver(static_cast<int>(store.size()), argv.data(), start);
    } catch (const jov::FatalError&) {
        status = 1;
    }
    std::clearerr(stdin);
    return status;
}

Outcome run_captured(const std::vector<std::string>& args, const char* threads) {
    static Catcher out("jov-fuzz-stdout");
    static Catcher err("jov-fuzz-stderr");
    std::fflush(stdout);
    const int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
    out.empty();
    err.empty();
    if (dup2(out.fd(), 1) < 0 || dup2(err.fd(), 2) < 0) std::abort();
    if (threads != nullptr) setenv("JOV_THREADS", threads, 1);
    Outcome outcome;
    outcome.status = run_command(args);
    unsetenv("JOV_THREADS");
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out < 0 || dup2(saved_out, 1) < 0) close(1);
    if (saved_err < 0 || dup2(saved_err, 2) < 0) close(2);
    if (saved_out >= 0) close(saved_out);
    if (saved_err >= 0) close(saved_err);
    outcome.out = out.contents();
    outcome.err = err.contents();
    return outcome;
}

std::uint8_t selector_of(const std::uint8_t*& data, std::size_t& size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    return selector;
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
