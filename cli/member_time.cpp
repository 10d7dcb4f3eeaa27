// Time stamps of member headers: see member_time.h.
#include "member_time.h"

namespace jov {

namespace {
constexpr int UTC_LEVEL = 2;  // the first header level whose stamp counts seconds in UTC
}  // namespace

std::optional<std::time_t> member_time(const MemberHeader& header) {
    const std::uint32_t stamp = header.time_stamp();
    if (stamp == 0) return std::nullopt;
    if (header.level() >= UTC_LEVEL) return static_cast<std::time_t>(stamp);
    const unsigned time = stamp & 0xFFFFu;
    const unsigned date = stamp >> 16;
    std::tm local{};
    local.tm_sec = static_cast<int>(time & 31u) * 2;
    local.tm_min = static_cast<int>((time >> 5) & 63u);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_mday = static_cast<int>(date & 31u);
    local.tm_mon = static_cast<int>((date >> 5) & 15u) - 1;
    local.tm_year = static_cast<int>(date >> 9) + 80;
    if (local.tm_sec > 59 || local.tm_min > 59 || local.tm_hour > 23 || local.tm_mday < 1 || local.tm_mon < 0 ||
        local.tm_mon > 11) {
        return std::nullopt;
    }
    const int day = local.tm_mday;
    const int month = local.tm_mon;
    local.tm_isdst = -1;  // whatever the writer's clock showed then
    const std::time_t moment = std::mktime(&local);
    // A day the month does not have (31 April) names no date.
    if (moment == static_cast<std::time_t>(-1) || local.tm_mday != day || local.tm_mon != month) return std::nullopt;
    return moment;
}

std::string utc_text(std::time_t moment) {
    std::tm utc{};
    if (gmtime_r(&moment, &utc) == nullptr) return {};
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

}  // namespace jov
