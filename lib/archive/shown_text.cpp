// Text from an archive made safe to show on a terminal.
#include "format/format.h"

namespace jov {

std::string shown_text(const char* text, std::size_t length) {
    std::string shown;
    shown.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0xC2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;  // one '?' for the one character of the two bytes
            shown += '?';
        } else {
            shown += is_control_byte(byte) ? '?' : text[i];
        }
    }
    return shown;
}

}  // namespace jov
