// The archive's files: opening without waiting on a FIFO or a device,
// streams over descriptors, and the end of an archive's text.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "archive/archive.h"

namespace jov {

void write_end_marker(TextStream& out) {
    text_put_byte_forced(0, out);
    std::putc('\n', out.file);
}

// Writes the end marker and its line end and cuts the file there: a member
// that fell back to storing can leave abandoned text behind the end. True
// when everything so far reached the file.
bool end_archive_text(TextStream& out) {
    write_end_marker(out);
    bool failed = std::fflush(out.file) != 0 || std::ferror(out.file);
    if (!failed) failed = ftruncate(fileno(out.file), ftello(out.file)) != 0;
    return !failed;
}

int open_without_waiting(const char* name, int flags) { return open_without_waiting(AT_FDCWD, name, flags); }

std::FILE* stream_of(int fd, const char* mode) {
    std::FILE* stream = fd >= 0 ? fdopen(fd, mode) : nullptr;
    if (stream == nullptr && fd >= 0) close(fd);
    return stream;
}

int open_without_waiting(int dir_fd, const char* name, int flags) {
    const int fd = openat(dir_fd, name, flags | O_NONBLOCK, 0666);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace jov
