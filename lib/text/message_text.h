// Saved mail messages as archive text: when a text begins with a message's
// header block (or an mbox "From " line and then one), its MIME tree is
// walked and the decoded bodies of its parts are what the title search and
// the code reader see, part after part, each ending with a line end.
//
// Decoding happens only where a message's own headers ask for it: a text
// whose first line is not a header field, or a message whose top-level
// entity is a single body in 7bit, 8bit or binary (no Content-Type, or a
// non-multipart one), is read exactly as it is. An mbox is always read as
// its messages, one after another.
//
// What is searched: every leaf part but text/html and the image, audio and
// video types (an archive only in an HTML part is not read: a converter's
// entities and tags cannot be undone). multipart parts are walked at any
// depth, message/rfc822 and message/global parts are read as the messages
// they hold.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace jov {

// Bounds on what a hostile sender can make the decoder hold or walk.
inline constexpr std::size_t MESSAGE_NESTING_LIMIT = 32;        // multiparts and messages within each other
inline constexpr std::size_t MESSAGE_PART_LIMIT = 10000;        // parts of one message
inline constexpr std::size_t MESSAGE_HEADER_LIMIT = 256 << 10;  // bytes of one header block
inline constexpr std::size_t MESSAGE_BOUNDARY_LIMIT = 200;      // characters of a multipart boundary

// What the decoding of a text met that the reader must hear of: a broken
// encoding, a bound that stopped the reading. One line each, in the order
// of the text, without line ends.
struct MessageNotes {
    std::vector<std::string> lines;
    std::size_t shown = 0;  // lines already passed on by the reader's user
};

// Returns the stream to read the text of file from: file itself when the
// text is not a message that needs decoding (standing where it stood), or
// a read-only stream that decodes it and owns file. notes is set to the
// decoder's notes, or null when nothing is decoded.
std::FILE* open_message_text(std::FILE* file, std::shared_ptr<MessageNotes>& notes);

// Decodes a whole text held in memory as open_message_text would: for tests
// and the fuzz target. Returns the text the title search would see.
std::string decoded_message_text(const std::string& text, MessageNotes& notes);

}  // namespace jov
