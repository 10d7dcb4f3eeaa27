// jov: reading and writing e-mailable archives from a program.
//
// An archive is plain seven-bit text: a title line that begins with
// ",JOV e-mailable archive: ", then members, each a header and its data in
// seven-bit code, in lines of 60 characters. The text may sit anywhere in a
// larger text (a mail message, quoted or indented, with CR LF or CR line
// ends or not, clear-signed; a saved MIME message with quoted-printable or
// base64 bodies, attachments and forwarded messages; an mbox of several
// messages): reading finds the first title line as the command line does,
// and a Reader goes on to the next archive of the text with next_archive().
//
// Nothing here writes to a terminal or reads a keyboard, and nothing is
// shared between objects: any number of readers and writers may be open at
// once, each used by one thread at a time.
//
// Errors: a fatal condition of an archive, or of a file the library was
// asked to open, throws jov::Error, whose what() is the message that the
// command line prints for it ("Header sum error", "Bad table", "Can't
// read", "No archive found in <name>", ...). A damaged member that leaves
// the archive readable (a CRC error, an unknown method) is not an error:
// it comes back as a Status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace jov {

// The library's version, "1.00": the one the command line's --version shows.
const char* version();

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What became of a member's data once it was read.
enum class Status {
    ok,              // decoded, and its CRC-16 is the recorded one
    crc_error,       // decoded, but the CRC-16 differs: the data is damaged
    unknown_method,  // not decoded: no data was handed on
};

// A member as its header describes it.
struct Member {
    std::string name;               // the stored bytes, as the sender wrote them: may hold
                                    // '/', "..", control bytes or invalid UTF-8
    std::string method;             // the five method bytes: "-lh5-" packed, "-lh0-" stored
    std::uint32_t size = 0;         // the data's length
    std::uint32_t packed_size = 0;  // the bytes it takes in the archive
    std::uint16_t crc = 0;          // the recorded CRC-16 of the data
};

// Receives a member's data in order, in pieces of 1 to 8192 bytes.
using DataSink = std::function<void(std::span<const std::uint8_t>)>;

// Reads the members of the archives of a text in order: those of the
// first archive, then (after next_archive()) those of the next one, as
// the command line's x, p, l and t do.
class Reader {
public:
    // The archive in text (a copy is taken). name is what "No archive
    // found in <name>" calls it.
    static Reader from_memory(std::span<const std::uint8_t> text, std::string_view name = "memory");
    // The archive in the file at path.
    static Reader open(const std::string& path);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // The title line's text after ",JOV e-mailable archive: " (for an
    // archive made by jov a, the archive's base name).
    const std::string& title() const;

    // Moves on to the next member, passing over the data of the current one
    // when it was not read. False at the end of the archive.
    bool next();
    // The current member; only after next() returned true.
    const Member& member() const;

    // Passes over what is left of the current archive and goes on to the
    // next archive in the text, whose title line must carry the whole
    // ",JOV e-mailable archive:" mark: true when there is one, and title()
    // and next() are then its own. False when the text holds no more
    // archives (the text has then been read to its end).
    bool next_archive();

    // What reading a saved message met that did not stop it, one line each
    // in the order of the text, as the command line reports them: a broken
    // quoted-printable or base64 body ("Bad base64 character in part 2
    // (application/octet-stream); read up to it"), a bound on nesting,
    // parts or header size that stopped the reading of a part. Those of
    // the text read so far; all of them once next_archive() returned false.
    std::vector<std::string> problems() const;

    // Decodes the current member's data into sink and checks its CRC. A
    // member's data is read at most once; a second read, or a read of a
    // member whose method is unknown, hands on nothing.
    Status read(const DataSink& sink);
    // The same into data, which it replaces.
    Status read(std::vector<std::uint8_t>& data);
    // Decodes and checks, keeping nothing.
    Status check();

private:
    struct State;
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What jov a reports for a member it added.
struct Added {
    bool stored = false;      // packing would not have made it smaller
    std::uint32_t size = 0;   // the data's length
    std::uint32_t marks = 0;  // progress marks ('.') the command line shows
    std::uint32_t ratio = 0;  // text length against the data, in tenths of a percent
};

// Builds a new archive, byte for byte the text that jov a writes for the
// same files added in the same order to an archive that did not exist.
class Writer {
public:
    // archive_name is what jov a would have been given: the title line
    // carries its base name.
    explicit Writer(std::string_view archive_name);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // Adds a member of the given name (1 to 229 bytes, stored as given)
    // from data, or from the file at path.
    Added add(std::string_view name, std::span<const std::uint8_t> data);
    Added add_file(std::string_view name, const std::string& path);

    // Ends the archive and returns its whole text; the writer takes no more
    // members after it.
    std::vector<std::uint8_t> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace jov
