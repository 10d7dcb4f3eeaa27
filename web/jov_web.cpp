// The library as the web page calls it: plain C functions over jov::Reader
// and jov::Writer, exported from the WebAssembly module and wrapped by the
// JavaScript interface in web/jov_api.js.
//
// JavaScript holds one JovSession, made by jov_session_new, and passes it to
// every call. Bytes cross in both directions as a pointer into the module's
// memory and a length: names and texts may hold any byte, NUL included.
// A call that can fail returns -1 when it did, and jov_error then gives the
// message (the what() of the jov::Error, the command line's message).
// Pointers that a call hands back stay valid until the next call on the
// same session.
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jov/jov.h"
#include "text/message_text.h"

// What one caller works on: the archive being read or the one being built,
// the bytes of the last result, and the message of the last failure. (A
// type of external linkage: the exported functions take it.)
struct JovSession {
    std::optional<jov::Reader> reader;
    std::optional<jov::Writer> writer;
    std::vector<std::uint8_t> bytes;           // the current member's data, or the finished archive
    std::string error;                         // the message of the last call that failed
    std::vector<std::string> problems_before;  // what decoding met in a text that held no archive
    std::string problems;                      // the problems, a line each, as jov_read_problems gave them
};

namespace {

// Runs step and returns its result, or -1 with the session's error set to
// the message of what it threw.
template <class Step>
int guarded(JovSession& session, Step step) {
    session.error.clear();
    try {
        return step();
    } catch (const std::bad_alloc&) {
        session.error = "Out of memory";
    } catch (const std::exception& e) {
        session.error = e.what();
    }
    return -1;
}

std::string_view view(const std::uint8_t* data, std::uint32_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

extern "C" {

const char* jov_version() { return jov::version(); }

JovSession* jov_session_new() { return new (std::nothrow) JovSession; }
void jov_session_free(JovSession* session) { delete session; }

// The message of the last call that failed; empty after one that did not.
const char* jov_error(const JovSession* session) { return session->error.c_str(); }

// The bytes of the last result: a member's data after jov_member_read, the
// archive after jov_write_finish.
const std::uint8_t* jov_bytes(const JovSession* session) { return session->bytes.data(); }
std::uint32_t jov_bytes_size(const JovSession* session) { return static_cast<std::uint32_t>(session->bytes.size()); }

// Drops the reader, the writer and the bytes of the last result.
void jov_end(JovSession* session) {
    session->reader.reset();
    session->writer.reset();
    session->bytes = {};
    session->problems_before.clear();
}

// Reading: the text of size bytes at text, which the reader copies; name is
// what "No archive found in NAME" calls it. 1, or -1.
int jov_read_open(JovSession* session, const std::uint8_t* text, std::uint32_t size, const std::uint8_t* name,
                  std::uint32_t name_size) {
    jov_end(session);
    const int result = guarded(*session, [&] {
        session->reader.emplace(jov::Reader::from_memory(std::span(text, size), view(name, name_size)));
        return 1;
    });
    if (result < 0) {
        // The reader is gone with its problems: the text is decoded again
        // for them, as the search for a title line met them.
        jov::MessageNotes notes;
        jov::decoded_message_text(std::string(view(text, size)), notes);
        session->problems_before = std::move(notes.lines);
    }
    return result;
}

// Passes over what is left of the archive and goes on to the next one in
// the text: 1 when there is one (its title and members are then the
// current ones), 0 when the text holds no more, or -1.
int jov_read_next_archive(JovSession* session) {
    return guarded(*session, [&] { return session->reader->next_archive() ? 1 : 0; });
}

// What decoding a saved message met so far (all of it once
// jov_read_next_archive gave 0, or after a jov_read_open that failed), a
// line each, each ended by '\n'; jov_read_problems_text then points at
// the lines.
std::uint32_t jov_read_problems(JovSession* session) {
    const std::vector<std::string> lines = session->reader ? session->reader->problems() : session->problems_before;
    session->problems.clear();
    for (const std::string& line : lines) session->problems += line + '\n';
    return static_cast<std::uint32_t>(session->problems.size());
}
const char* jov_read_problems_text(const JovSession* session) { return session->problems.data(); }

const char* jov_read_title(const JovSession* session) { return session->reader->title().data(); }
std::uint32_t jov_read_title_size(const JovSession* session) {
    return static_cast<std::uint32_t>(session->reader->title().size());
}

// Moves on to the next member: 1, 0 at the end of the archive, or -1.
int jov_read_next(JovSession* session) {
    return guarded(*session, [&] { return session->reader->next() ? 1 : 0; });
}

// The current member's header.
const char* jov_member_name(const JovSession* session) { return session->reader->member().name.data(); }
std::uint32_t jov_member_name_size(const JovSession* session) {
    return static_cast<std::uint32_t>(session->reader->member().name.size());
}
const char* jov_member_method(const JovSession* session) { return session->reader->member().method.data(); }
std::uint32_t jov_member_method_size(const JovSession* session) {
    return static_cast<std::uint32_t>(session->reader->member().method.size());
}
std::uint32_t jov_member_size(const JovSession* session) { return session->reader->member().size; }
std::uint32_t jov_member_packed_size(const JovSession* session) { return session->reader->member().packed_size; }
std::uint32_t jov_member_crc(const JovSession* session) { return session->reader->member().crc; }

// Decodes the current member into the session's bytes: 0 when its CRC is
// the recorded one, 1 for a CRC error, 2 for an unknown method (no data),
// or -1.
int jov_member_read(JovSession* session) {
    return guarded(*session, [&] {
        switch (session->reader->read(session->bytes)) {
            case jov::Status::ok:
                return 0;
            case jov::Status::crc_error:
                return 1;
            case jov::Status::unknown_method:
                break;
        }
        session->bytes.clear();
        return 2;
    });
}

// Writing: a new archive for jov a ARCHIVE (name_size bytes at name). 1, or -1.
int jov_write_open(JovSession* session, const std::uint8_t* name, std::uint32_t name_size) {
    jov_end(session);
    return guarded(*session, [&] {
        session->writer.emplace(view(name, name_size));
        return 1;
    });
}

// Adds a member: 1 when it was packed, 0 when it was stored, or -1.
int jov_write_add(JovSession* session, const std::uint8_t* name, std::uint32_t name_size, const std::uint8_t* data,
                  std::uint32_t size) {
    return guarded(*session,
                   [&] { return session->writer->add(view(name, name_size), std::span(data, size)).stored ? 0 : 1; });
}

// Ends the archive; its text is then the session's bytes. 1, or -1.
int jov_write_finish(JovSession* session) {
    return guarded(*session, [&] {
        session->bytes = session->writer->finish();
        session->writer.reset();
        return 1;
    });
}

}  // extern "C"
