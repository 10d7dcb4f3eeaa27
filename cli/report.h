// What a and r show of each member they write, on the error stream:
// "Adding NAME " (or "Replacing NAME "), a mark for each move of the
// window, "17" for each step of a code's length-limit repair, and the
// ratio that ends the line (" 73.0%"); nothing of it when quiet.
#pragma once

#include <cstdint>
#include <functional>

#include "archive/archive.h"

namespace jov {

class AddReport : public MemberEvents {
public:
    // text_final is called as each member's text becomes final, before
    // its line is ended.
    explicit AddReport(const std::function<void()>& text_final) : text_final_(text_final) {}

    void set_quiet(bool quiet) { quiet_ = quiet; }

    void member_begun(const char* name, bool replacing) override;
    void mark() override;
    void repaired() override;
    void member_ended(std::uint32_t text_length, std::uint32_t original_size) override;

private:
    const std::function<void()>& text_final_;
    bool quiet_ = false;
};

}  // namespace jov
