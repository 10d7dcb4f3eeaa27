// Extracting members into files (x), printing them on standard output (p)
// and testing them (t).
//
// The member's data is consumed here whatever happens: decoded, or passed
// over when the user declines or the method is unknown. A member name comes
// from whoever wrote the archive, so a name that could reach outside the
// current directory (absolute, or with a ".." component) is never used as
// it stands, nor is any symbolic link followed on the way to its file: the
// user is asked for a name instead. With -C, "the current directory" is
// the directory of -C, reached through its descriptor.
#include "extract_files.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "member_time.h"
#include "update.h"
#include "stream/stream.h"
#include "text/text_stream.h"

namespace jov {

namespace {

// A member not written: its data is passed over, unless it was read ahead.
void pass_member_over(Run& run, bool read_ahead) {
    if (!read_ahead) skip_member(run.in, run.counts.packed_size);
}

// The start of a member's line, shown at once, or when quiet only once
// something is to be said about the member, so that what is said still
// names it.
class MemberLine {
public:
    MemberLine(bool quiet, std::string start) : start_(std::move(start)) {
        if (!quiet) show();
    }
    void show() {
        if (shown_) return;
        std::fputs(start_.c_str(), stderr);
        shown_ = true;
    }
    bool shown() const { return shown_; }

private:
    std::string start_;
    bool shown_ = false;
};

// ---- Creating the file of a member's name ----
//
// Nothing made here lies outside the current directory, whatever already
// stands there: the name is walked by open_member_directory, and the file
// itself is made with O_NOFOLLOW, O_EXCL where it is new. No name is
// checked first and opened by name later, so a tree that changes meanwhile
// cannot divert the walk.

// One answer to the overwrite prompt: the first character of a line that
// is not a blank or a tab, in upper case, the rest of the line read and
// dropped; '\n' for a line without one, EOF when the input ended before
// the line had any character.
int read_answer(std::FILE* answers) {
    int answer = '\n';
    int c = EOF;
    bool any = false;
    while (answers != nullptr && (c = std::getc(answers)) != EOF && c != '\n') {
        any = true;
        if (answer == '\n' && c != ' ' && c != '\t') answer = std::toupper(c);
    }
    return any || c == '\n' ? answer : EOF;
}

// Asks before overwriting; true when the file may be replaced. Each answer
// is a whole line, so a line such as "yes" answers one prompt only. With no
// answers to read, every prompt is declined.
bool confirm_overwrite(const char* name, std::FILE* answers) {
    const std::string shown = shown_name(name);
    for (;;) {
        std::fprintf(stderr, "File %s already exists.  Overwrite it?  ", shown.c_str());
        const int answer = read_answer(answers);
        std::fputc('\n', stderr);
        if (answer == EOF || answer == 'N') return false;
        if (answer == 'Y') return true;
    }
}

// KEPT: a file exists and -k keeps it.
enum class Creation { CREATED, DECLINED, KEPT, FAILED, REFUSED };

// True when st is the file that the run reads its archive from: writing
// over it would cut short the text still to be read (or already read
// ahead, on several threads), so x never does.
bool is_archive_being_read(const Run& run, const struct stat& st) {
    struct stat archive;
    // The file the text comes from, also when it is read through a filter
    // or the message decoder.
    const int fd = run.in.source_fd >= 0 ? run.in.source_fd : (run.in.file != nullptr ? fileno(run.in.file) : -1);
    return S_ISREG(st.st_mode) && fd >= 0 && fstat(fd, &archive) == 0 && same_inode(archive, st);
}

// Takes fd, opened for writing without O_TRUNC, as the file to write:
// a regular file is emptied, unless it is the archive being read;
// anything else is taken as it is only when regular_only is not set. fd is
// closed unless the result is CREATED, and file then holds it.
Creation take_output(const Run& run, int fd, bool regular_only, std::FILE*& file) {
    struct stat st;
    Creation result = Creation::FAILED;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        if (is_archive_being_read(run, st)) {
            result = Creation::REFUSED;
        } else if (S_ISREG(st.st_mode)) {
            if (st.st_size == 0 || ftruncate(fd, 0) == 0) result = Creation::CREATED;
        } else if (!regular_only) {
            result = Creation::CREATED;
        }
    }
    if (result != Creation::CREATED) {
        if (fd >= 0) close(fd);
        return result;
    }
    file = stream_of(fd, "wb");
    return file != nullptr ? Creation::CREATED : Creation::FAILED;
}

// A file of a name the user typed, used as typed. A FIFO of that name
// cannot hold the run: see open_without_waiting.
Creation create_file(const Run& run, int directory, const char* name, std::FILE*& file) {
    const int fd = open_without_waiting(directory, name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC);
    return take_output(run, fd, false, file);
}

// Makes the file last in the directory dir_fd. An existing regular file is
// emptied and written in place; anything else that stands there (a link,
// dangling or not, a FIFO, a device) is removed first, never written
// through, and the file is made new.
Creation create_in_directory(const Run& run, int dir_fd, const char* last, bool exists, bool regular,
                             std::FILE*& file) {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    if (exists && !regular && unlinkat(dir_fd, last, 0) != 0 && errno != ENOENT) return Creation::FAILED;
    const int fd = open_without_waiting(dir_fd, last, FLAGS | (exists && regular ? 0 : O_EXCL));
    return take_output(run, fd, true, file);
}

// Creates the file of the member's name, replacing what exists as the
// overwrite policy says (asking, always, or never; whatever exists is
// kept with -k, a directory too); the archive being read is refused before
// anything is asked.
Creation create_member_file(const Run& run, const char* name, std::FILE*& file, const Extraction& how) {
    const char* last;
    const int dir_fd = open_member_directory(how.directory, name, true, last);
    if (dir_fd == -1) return Creation::FAILED;
    struct stat st;
    const bool exists = fstatat(dir_fd, last, &st, AT_SYMLINK_NOFOLLOW) == 0;
    Creation result = Creation::DECLINED;
    if (exists && how.overwrite == Overwrite::keep) {
        result = Creation::KEPT;
    } else if (exists && S_ISDIR(st.st_mode)) {  // a directory is never replaced
        errno = EISDIR;
        result = Creation::FAILED;
    } else if (exists && is_archive_being_read(run, st)) {
        result = Creation::REFUSED;
    } else if (!exists || how.overwrite == Overwrite::force || confirm_overwrite(name, how.answers)) {
        result = create_in_directory(run, dir_fd, last, exists, exists && S_ISREG(st.st_mode), file);
    }
    close_member_directory(how.directory, dir_fd);
    return result;
}

// Creates the destination, asking for a new name while that fails.
// Returns null when the user gives no name, with kept set when -k kept
// the file that exists; the end of standard input before any answer
// counts as a member asked for and not written, and so does a name that
// leads to the archive being read.
std::FILE* create_destination(Run& run, const Extraction& how, bool& kept) {
    MemberHeader& header = run.header;
    std::FILE* file = nullptr;
    errno = 0;  // a name that cannot be walked was refused by no call
    Creation creation = create_member_file(run, header.name(), file, how);
    kept = creation == Creation::KEPT;
    if (creation == Creation::DECLINED || kept) return nullptr;
    while (creation != Creation::CREATED) {
        if (creation == Creation::REFUSED) {
            std::fprintf(stderr, "Can't overwrite the archive being read: %s\n", shown_name(header.name()).c_str());
            run.member_failed = true;
            return nullptr;
        }
        const int error = errno;  // the call's that refused the file, or 0
        std::fprintf(stderr, "Can't open %s", shown_name(header.name()).c_str());
        if (error != 0) std::fprintf(stderr, ": %s", std::strerror(error));
        std::fputs("\nNew filename: ", stderr);
        const int length = read_answer_line(header.name(), NEW_NAME_LIMIT, how.answers);
        if (length <= 0) {
            if (length < 0) run.member_failed = true;
            return nullptr;
        }
        header.set_name_length(length);
        // A typed name is the user's own, relative to the directory that
        // the members go to (an absolute one is used as it stands).
        errno = 0;
        creation = create_file(run, how.directory, header.name(), file);
    }
    return file;
}

// A member's chunks go out in blocks of OUTPUT_BLOCK bytes, one write each:
// the kernel takes a few large writes much faster than many of 8192 bytes.
// The chunks are still decoded, checked and marked one at a time. When the
// run ends early ("Bad table" while a later chunk is decoded), the chunks
// already marked are still handed to the stream, as when each was written
// at once, and the stream's close at exit writes them.
constexpr std::size_t OUTPUT_BLOCK = 16 * COPY_CHUNK;

class OutputBlock {
public:
    // name: the destination as messages name it.
    OutputBlock(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    OutputBlock(const OutputBlock&) = delete;
    OutputBlock& operator=(const OutputBlock&) = delete;
    ~OutputBlock() {
        if (used_ != 0) std::fwrite(bytes_.data(), 1, used_, stream_);
    }

    void add(const std::uint8_t* bytes, std::uint16_t n) {
        if (used_ + n > OUTPUT_BLOCK) flush();
        std::memcpy(bytes_.data() + used_, bytes, n);
        used_ += n;
    }

    void flush() {
        const std::size_t n = used_;
        used_ = 0;  // a failed write ends the run: nothing is left to hand on
        if (n != 0 && std::fwrite(bytes_.data(), 1, n, stream_) < n) fatal_system_error("Can't write", name_, errno);
    }

private:
    std::FILE* stream_;
    std::string name_;
    std::size_t used_ = 0;
    std::array<std::uint8_t, OUTPUT_BLOCK> bytes_;
};

}  // namespace

bool name_stays_inside(const char* name) {
    if (name[0] == '/') return false;
    for (const char* p = name; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        const std::size_t length = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (length == 2 && p[0] == '.' && p[1] == '.') return false;
        p += length;
        if (*p == '/') ++p;
    }
    return true;
}

// The walk goes from base one component at a time on
// descriptors: each directory is opened relative to the one before with
// O_DIRECTORY | O_NOFOLLOW, so a symbolic link, or anything else that is
// not a real directory, ends it; a missing directory is made with mkdirat
// (mode 0777 less the umask) when make is set.
int open_member_directory(int base, const char* name, bool make, const char*& last) {
    const char* slash = std::strrchr(name, '/');
    last = slash ? slash + 1 : name;
    if (!name_stays_inside(name) || *last == '\0' || std::strcmp(last, ".") == 0) return -1;
    int dir_fd = base;
    std::string component;
    for (const char* p = name; p < last;) {
        const char* end = std::strchr(p, '/');  // there is one before last
        component.assign(p, end);
        p = end + 1;
        if (component.empty() || component == ".") continue;
        const bool usable = !make || mkdirat(dir_fd, component.c_str(), 0777) == 0 || errno == EEXIST;
        const int next =
            usable ? openat(dir_fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        close_member_directory(base, dir_fd);
        if (next < 0) return -1;
        dir_fd = next;
    }
    return dir_fd;
}

void close_member_directory(int base, int dir_fd) {
    if (dir_fd >= 0 && dir_fd != base) close(dir_fd);
}

int read_answer_line(char* buffer, int limit, std::FILE* answers) {
    int stored = 0;
    bool answered = false;  // a character or the line end came
    for (int c; answers != nullptr && (c = std::getc(answers)) != EOF;) {
        answered = true;
        if (c == '\n') break;
        if (stored < limit) buffer[stored++] = static_cast<char>(c);
    }
    buffer[stored] = '\0';
    return answered ? stored : -1;
}

namespace {

// How a member's data is to be taken: decoded ahead by a worker, or (null)
// from the archive, which stands at it.
struct DataSource {
    const DecodedData* decoded;
    MemberMethod method;
    std::uint16_t extended_size;
    Destination destination;
    bool quiet;
};

// Decodes the member's data into output (none when testing), with a mark
// for each chunk on the member's line; marked is set once one is written.
// True on a CRC error.
bool decode_data(Run& run, const DataSource& from, std::FILE* output, const std::string& output_name, MemberLine& line,
                 bool& marked) {
    const bool testing = from.destination == Destination::none;
    const auto notice = [&line](std::uint16_t size) {
        line.show();
        std::fprintf(stderr, "There's an extended header of size %u\n", static_cast<unsigned>(size));
    };
    OutputBlock block(output, output_name);
    const auto take = [&](const std::uint8_t* bytes, std::uint16_t n) {
        if (!testing) block.add(bytes, n);
        if (from.destination != Destination::standard_output && !from.quiet) {
            std::fputc('.', stderr);
            marked = true;
        }
    };
    bool crc_error = false;
    if (from.decoded == nullptr) {
        try {
            crc_error = !decode_member_data(run.in, run.header, run.counts, run.decoder, from.method,
                                            from.extended_size, notice, take);
        } catch (const FatalError&) {
            line.show();  // the member that the run ends in
            throw;
        }
    } else {
        const DecodedData& decoded = *from.decoded;
        for (const std::uint16_t size : decoded.extended_headers) notice(size);
        // Testing needs no bytes: then none are kept.
        const std::uint8_t none = 0;
        std::size_t offset = 0;
        for (const std::uint16_t n : decoded.chunks) {
            take(decoded.bytes.empty() ? &none : decoded.bytes.data() + offset, n);
            offset += n;
        }
        if (decoded.error != nullptr) {
            line.show();
            std::rethrow_exception(decoded.error);
        }
        crc_error = !decoded.intact;
    }
    if (!testing) block.flush();
    return crc_error;
}

}  // namespace

bool extract_member(Run& run, Destination destination, const Extraction& how, const DecodedData* decoded) {
    MemberHeader& header = run.header;
    // Taken before a typed name can overwrite the image behind the name field.
    const std::uint16_t extended_size = header.extended_size();
    const MemberMethod method = member_method(header);
    const std::optional<std::time_t> modified = member_time(header);
    const bool to_file = destination == Destination::file;
    const bool testing = destination == Destination::none;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
    std::FILE* output = testing ? nullptr : stdout;
    std::string output_name = "standard output";
    if (to_file) {
        bool kept = false;
        file.reset(create_destination(run, how, kept));
        output = file.get();
        if (kept) {
            // The user's choice: done, and said even when quiet, as the
            // file there is not the member's.
            std::fprintf(stderr, "Keeping %s\n", shown_name(header.name()).c_str());
            pass_member_over(run, decoded != nullptr);
            return false;
        }
        output_name = shown_name(header.name());
        if (output == nullptr) {
            // Nobody could be asked: the member was not written, and the
            // user did not choose that.
            if (how.answers == nullptr) run.member_failed = true;
            std::fputs("Not extracted\n", stderr);
            pass_member_over(run, decoded != nullptr);
            return false;
        }
    }
    const std::string shown = shown_name(header.name());
    MemberLine line(how.quiet, to_file   ? "Extracting " + shown + " "
                               : testing ? "Testing " + shown + " "
                                         : "===== " + shown + " =====\n");

    const bool decodable = method != MemberMethod::unknown;
    bool marked = false;  // progress marks written on the member's line
    bool crc_error = false;
    if (!decodable) {
        line.show();
        std::fprintf(stderr, "Unknown method: %u\n", static_cast<unsigned>(header.method_letter()));
        if (decoded == nullptr) skip_member(run.in, run.counts.packed_size);
        run.member_failed = true;
    } else {
        crc_error = decode_data(run, {decoded, method, extended_size, destination, how.quiet}, output, output_name,
                                line, marked);
    }
    if (crc_error) run.member_failed = true;
    if (testing) {
        // One line per member: the result follows the progress marks.
        if (decodable && (crc_error || !how.quiet || line.shown())) {
            line.show();
            std::fprintf(stderr, "%s%s\n", marked ? " " : "", crc_error ? "CRC error" : "OK");
        }
        return decodable;
    }
    // The file takes the time its member records, once its last byte is
    // written: a write after futimens would set the time anew.
    if (to_file && decodable && modified && std::fflush(file.get()) == 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
        futimens(fileno(file.get()), times);
    }
    const bool closed = to_file ? std::fclose(file.release()) == 0 : std::fflush(stdout) == 0;
    if (!closed) {
        const int error = errno;
        line.show();
        fatal_system_error("Can't write", output_name, error);
    }
    if (crc_error) line.show();
    if (line.shown()) std::fputc('\n', stderr);
    if (crc_error) std::fputs("CRC error\n", stderr);
    return decodable;
}

}  // namespace jov
