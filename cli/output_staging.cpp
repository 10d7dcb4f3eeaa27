// The staging of a new archive for standard output: see output_staging.h.
#include "output_staging.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "archive_open.h"

namespace jov {

// The spill file has no name left in its directory, so closing the descriptor also frees its
// space.
OutputStaging::~OutputStaging() {
    if (spill_ >= 0) close(spill_);
}

// The stream has no close function and keeps a bare pointer to this object, so the object must
// outlive the stream and stay at the same address.
std::FILE* OutputStaging::open_stream() {
    static const cookie_io_functions_t FUNCTIONS = {nullptr, write_to, seek_in, nullptr};
    return fopencookie(this, "w", FUNCTIONS);
}

// Bytes before the stream position are final and go out; bytes staged beyond it are dropped. With
// base_ 1000, staged_ 300 and position_ 1200, 200 bytes are written and base_ becomes 1200.
void OutputStaging::pass_on(std::FILE* stream) {
    // stdio still buffers the last writes; without this flush, position_ and staged_ would lag
    // behind them.
    const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
    // Tested first, because a failed spill makes the flush fail too and would be reported as a
    // plain write error.
    if (spill_failed_) fatal_error("Can't open temporary file", nullptr);
    if (!flushed) fatal_error("Can't write", nullptr);
    const off_t end = std::min(position_ - base_, staged_);
    bool failed = false;
    if (in_memory_) {
        failed = std::fwrite(memory_.data(), 1, static_cast<std::size_t>(end), stdout) != static_cast<std::size_t>(end);
    } else {
        failed = !pass_on_spilled(end);
    }
    // A reader that went away is noticed here, with the next member.
    if (failed || std::fflush(stdout) != 0) fatal_system_error("Can't write", "standard output", errno);
    // Emptied, not just overwritten, so that a later gap left by a seek is filled with zeros and
    // not with old bytes.
    memory_.clear();
    staged_ = 0;
    in_memory_ = true;
    base_ = position_;
}

// The first end bytes of the spill file to standard output, and the file
// emptied; false when that failed.
bool OutputStaging::pass_on_spilled(off_t end) {
    bool failed = false;
    std::vector<char> chunk(COPY_CHUNK);
    for (off_t at = 0; at < end && !failed;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(chunk.size())));
        const ssize_t n = pread(spill_, chunk.data(), want, at);
        // A read of 0 bytes counts as a failure: at would not advance and the loop would never
        // end.
        failed =
            n <= 0 || std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n);
        at += n > 0 ? n : 0;
    }
    return !(failed || ftruncate(spill_, 0) != 0);
}

ssize_t OutputStaging::write_to(void* cookie, const char* bytes, std::size_t size) {
    return static_cast<OutputStaging*>(cookie)->write(bytes, size);
}

int OutputStaging::seek_in(void* cookie, off64_t* offset, int whence) {
    return static_cast<OutputStaging*>(cookie)->seek(offset, whence);
}

// The stream's write: the number of bytes taken, 0 when none could be.
// Never negative: stdio takes a negative count for a huge one, and then
// reads past the end of the caller's bytes.
ssize_t OutputStaging::write(const char* bytes, std::size_t size) {
    // position_ counts from the start of the whole archive; the buffer and the spill file start at
    // base_.
    const off_t at = position_ - base_;
    const off_t end = at + static_cast<off_t>(size);
    // The end of the write decides, not its size; an end of exactly STAGED_IN_MEMORY stays in
    // memory.
    if (in_memory_ && end > STAGED_IN_MEMORY && !spill()) return 0;
    if (in_memory_) {
        if (static_cast<std::size_t>(end) > memory_.size()) memory_.resize(static_cast<std::size_t>(end));
        std::memcpy(memory_.data() + at, bytes, size);
    } else {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = pwrite(spill_, bytes + done, size - done, at + static_cast<off_t>(done));
            if (n <= 0) return static_cast<ssize_t>(done);
            done += static_cast<std::size_t>(n);
        }
    }
    position_ += static_cast<off_t>(size);
    // A write that goes back to patch earlier bytes leaves the staged length as it is.
    staged_ = std::max(staged_, end);
    return static_cast<ssize_t>(size);
}

int OutputStaging::seek(off64_t* offset, int whence) {
    const off_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : base_ + staged_;
    const off_t target = from + static_cast<off_t>(*offset);
    // Bytes before base_ have already gone to standard output and can't be changed. With base_
    // 1000, a seek to 999 fails and one to 1000 succeeds.
    if (target < base_) {
        errno = EINVAL;
        return -1;
    }
    position_ = target;
    *offset = target;
    return 0;
}

// Moves what is staged from memory to a new unlinked file in TMPDIR.
bool OutputStaging::spill() {
    // The descriptor is kept from one member to the next, so only the first spill creates a file.
    if (spill_ < 0) {
        const char* setting = std::getenv("TMPDIR");
        const std::string directory = setting != nullptr && *setting != '\0' ? setting : P_tmpdir;
        spill_ = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // Not every file system supports O_TMPFILE; then a named file is made and unlinked at
        // once.
        if (spill_ < 0) {
            std::string name = directory + "/jovXXXXXX";
            spill_ = mkostemp(name.data(), O_CLOEXEC);
            if (spill_ >= 0) unlink(name.c_str());
        }
        if (spill_ < 0) {
            spill_failed_ = true;
            return false;
        }
    }
    const auto size = static_cast<std::size_t>(staged_);
    if (size != 0 && pwrite(spill_, memory_.data(), size, 0) != static_cast<ssize_t>(size)) return false;
    memory_.clear();
    memory_.shrink_to_fit();
    // Set only once the copy is complete, so a failed spill leaves the staged bytes in memory.
    in_memory_ = false;
    return true;
}

void open_archive_for_output(Run& run, OutputStaging& staging) {
    std::FILE* file = staging.open_stream();
    if (file == nullptr) fatal_error("Can't open temporary file", nullptr);
    text_open(run.out, file, ARCHIVE_TITLE, STREAM_NAME);
    // The callback holds references, so run and staging must both exist whenever a member ends.
    run.member_ended = [&run, &staging] { staging.pass_on(run.out.file); };
}

void finish_archive_on_output(Run& run, OutputStaging& staging) {
    write_end_marker(run.out);
    // The end marker follows the last member, so no member_ended call would send it.
    staging.pass_on(run.out.file);
    text_close(run.out);
    std::fputs("New archive on standard output\n", stderr);
}

}  // namespace jov
