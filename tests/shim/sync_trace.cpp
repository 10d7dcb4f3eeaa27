// A library for LD_PRELOAD that stands between a program and the calls that
// flush files and rename them: fsync, fdatasync, syncfs, rename, renameat and
// renameat2. Each call is passed on to the C library and, when the
// environment names a log (JOV_SYNC_TRACE_LOG), written there as one line:
//
//   fsync file /path          fsync of a regular file, by the path of its descriptor
//   fsync directory /path     fsync of a directory
//   fdatasync file /path      (likewise, and "other" for anything else)
//   syncfs file /path
//   rename /from /to          any of the renames, with the paths made absolute
//   ... = -1                  appended when the call failed
//
// JOV_SYNC_TRACE_FAIL, a list of words parted by commas, makes calls fail
// without reaching the C library: "file" or "directory" every fsync,
// fdatasync and syncfs through a descriptor of that kind (with EIO, as a
// disk that reports a failed flush would), "rename" every rename (with
// EXDEV, as when the target lies on another file system).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kind_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "other";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISDIR(st.st_mode)) return "directory";
    return "other";
}

std::string path_of_descriptor(int fd) {
    if (fd == AT_FDCWD) {
        char cwd[4096];
        return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?";
    }
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

std::string path_at(int dir_fd, const char* name) {
    if (name[0] == '/') return name;
    return path_of_descriptor(dir_fd) + "/" + name;
}

// One line appended to the log; errno is kept as the call left it.
void log_line(const std::string& line, int result) {
    const char* log = std::getenv("JOV_SYNC_TRACE_LOG");
    if (log == nullptr || log[0] == '\0') return;
    const int saved = errno;
    const std::string text = line + (result != 0 ? " = -1\n" : "\n");
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) < 0) {
            // Nothing to be done: the test finds the line missing.
        }
        close(fd);
    }
    errno = saved;
}

bool fails_by_request(const std::string& kind) {
    const char* fail = std::getenv("JOV_SYNC_TRACE_FAIL");
    if (fail == nullptr) return false;
    // Built by appending: GCC 12 at -O3 warns of `"," + std::string&&` (a false -Wrestrict).
    std::string kinds = ",";
    kinds += fail;
    kinds += ',';
    std::string wanted = ",";
    wanted += kind;
    wanted += ',';
    return kinds.find(wanted) != std::string::npos;
}

template <typename Function>
Function next_function(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The rename itself, or its failure on request.
template <typename... Args>
int traced_rename(const char* name, const std::string& line, Args... args) {
    int result = -1;
    if (fails_by_request("rename")) {
        errno = EXDEV;
    } else {
        result = next_function<int (*)(Args...)>(name)(args...);
    }
    log_line(line, result);
    return result;
}

int traced_flush(const char* name, int fd) {
    const char* kind = kind_of(fd);
    int result = -1;
    if (fails_by_request(kind)) {
        errno = EIO;
    } else {
        result = next_function<int (*)(int)>(name)(fd);
    }
    log_line(std::string(name) + " " + kind + " " + path_of_descriptor(fd), result);
    return result;
}

}  // namespace

extern "C" {

int fsync(int fd) { return traced_flush("fsync", fd); }
int fdatasync(int fd) { return traced_flush("fdatasync", fd); }
int syncfs(int fd) { return traced_flush("syncfs", fd); }

int rename(const char* from, const char* to) {
    return traced_rename("rename", "rename " + path_at(AT_FDCWD, from) + " " + path_at(AT_FDCWD, to), from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return traced_rename("renameat", "rename " + path_at(from_dir, from) + " " + path_at(to_dir, to), from_dir, from,
                         to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return traced_rename("renameat2", "rename " + path_at(from_dir, from) + " " + path_at(to_dir, to), from_dir, from,
                         to_dir, to, flags);
}

}  // extern "C"
