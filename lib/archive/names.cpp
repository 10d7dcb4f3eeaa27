// Names as the archive carries and shows them: the title line's archive
// name, a member's name as it is shown on a terminal, and the selection of
// members by the names typed after the archive's.
#include <cstring>
#include <string>

#include "archive/archive.h"

namespace jov {

namespace {
// A title line longer than this is at risk of being re-wrapped in mail,
// which would turn its second half into code.
constexpr std::size_t TITLE_LINE_LIMIT = 72;
}  // namespace

// The archive's name as the title line carries it: the base name only (the
// directories it lies in are the sender's business), with every byte that
// is not printable seven-bit text shown as '?', cut so that the whole title
// line stays within TITLE_LINE_LIMIT characters.
std::string title_name(const char* archive_name) {
    std::string name(archive_name);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash + 1 < name.size()) name.erase(0, slash + 1);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    }
    const std::size_t room = TITLE_LINE_LIMIT - 1 - std::strlen(ARCHIVE_TITLE);
    if (name.size() > room) name.resize(room);
    return name;
}

std::string shown_name(const char* name) { return shown_text(name, std::strlen(name)); }

int name_matches(const char* name, const char* pattern) {
    for (;;) {
        if (*pattern == '*') {
            ++pattern;
            while (*name != *pattern && *name != '\0') ++name;
        } else if (*pattern == '?') {
            ++pattern;
            if (*name == '\0') return 0;
            ++name;
        } else {
            if (*name != *pattern) return 0;
            if (*name == '\0') return 1;
            ++name;
            ++pattern;
        }
    }
}

int member_selected(const char* name, int argc, char** argv) {
    if (argc <= 3) return 1;
    for (int i = 3; i < argc; ++i) {
        if (name_matches(name, argv[i])) return 1;
    }
    return 0;
}

}  // namespace jov
