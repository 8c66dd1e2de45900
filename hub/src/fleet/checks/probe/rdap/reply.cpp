#include "fleet/checks/probe/rdap/reply.hpp"

#include "json/read.hpp"

namespace hub::fleet::checks::probe::rdap::reply {

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

Stamp stamp_of(clock::Instant at) {
    const auto second = std::chrono::floor<std::chrono::seconds>(at);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - second);
    return {outcome::Date(second.time_since_epoch()), static_cast<std::uint32_t>(nanos.count())};
}

std::optional<Stamp> rfc3339(std::string_view s) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    const year_month_day day{year(y), month(static_cast<unsigned>(mo)),
                             std::chrono::day(static_cast<unsigned>(d))};
    if (!day.ok() || h > 23 || mi > 59 || sec > 60) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::uint32_t nanos = 0;
    if (s[i] == '.') {
        ++i;
        const std::size_t start = i;
        std::uint32_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) {
            return std::nullopt;
        }
    }
    int offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh = 0, om = 0;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) {
        return std::nullopt;
    }
    const auto local = sys_days(day) + hours(h) + minutes(mi) + seconds(sec);
    return Stamp{local - seconds(offset), nanos};
}

std::optional<Stamp> expiration_date(const json::Value& event) {
    const auto* o = event.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    const json::Value* action = o->find("eventAction");
    const json::Value* date = o->find("eventDate");
    if (action == nullptr || action->if_string() == nullptr ||
        !equals_ignoring_ascii_case(*action->if_string(), "expiration") || date == nullptr ||
        date->if_string() == nullptr) {
        return std::nullopt;
    }
    return rfc3339(*date->if_string());
}

std::expected<std::optional<Stamp>, Unreadable> expiration(std::string_view bytes) {
    auto document = json::parse(bytes);
    if (!document || document->if_object() == nullptr) {
        return std::unexpected(Unreadable{});
    }
    const json::Value* events = document->if_object()->find("events");
    if (events == nullptr) {
        return std::optional<Stamp>();
    }
    if (events->if_array() == nullptr) {
        return std::unexpected(Unreadable{});
    }
    std::optional<Stamp> earliest;
    for (const auto& e : *events->if_array()) {
        auto d = expiration_date(e);
        if (d && (!earliest || *d < *earliest)) {
            earliest = d;
        }
    }
    return earliest;
}

}  // namespace hub::fleet::checks::probe::rdap::reply
