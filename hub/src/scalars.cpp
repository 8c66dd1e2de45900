/*
 * Reads and prints addresses and networks, writes instants as text, and describes all three as
 * GraphQL scalars. Network text is split by Cidr::parse, its address read by parse_ip, and both
 * parts go to Cidr::make, the one place that refuses host bits; masked does the bit work for make
 * and for contains. The functions of the scalars hand on the JSON value they were given, so a
 * value that passes is still text and not a typed object. Nothing here keeps state between calls.
 */
#include "scalars.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>

namespace hub::scalars {

namespace asio_ip = boost::asio::ip;
namespace json = boost::json;
using Instant = std::chrono::system_clock::time_point;

std::optional<IpAddr> parse_ip(std::string_view text) {
    std::string s(text);
    // A NUL byte would end the text inet_pton reads, and what follows it
    // would pass unread.
    constexpr std::string_view refused("/%[] \0", 6);
    if (s.empty() || s.find_first_of(refused) != std::string::npos) {
        return std::nullopt;
    }
    // inet_pton takes exactly the standard forms: four decimal parts for
    // IPv4, and the IPv6 text form with an optional dotted tail.
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
        asio_ip::address_v4::bytes_type b{};
        std::copy_n(buf.begin(), 4, b.begin());
        return IpAddr(asio_ip::address_v4(b));
    }
    if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
        asio_ip::address_v6::bytes_type b{};
        std::copy_n(buf.begin(), 16, b.begin());
        return IpAddr(asio_ip::address_v6(b));
    }
    return std::nullopt;
}

std::string print_ip(const IpAddr& a) {
    if (a.is_v4()) {
        char out[INET_ADDRSTRLEN] = {};
        auto b = a.to_v4().to_bytes();
        inet_ntop(AF_INET, b.data(), out, sizeof out);
        return out;
    }
    auto b = a.to_v6().to_bytes();
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
    }
    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                  groups[4] == 0 && groups[5] == 0xffff;
    if (mapped) {
        return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    }
    // The longest run of two or more zero groups is written "::"; of equal
    // runs the first.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // Only a strictly longer run replaces the one found. In 2001:db8:0:0:1:0:0:1 the run at
        // group 2 stays, as the one at group 5 is no longer, and the text becomes
        // 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as 0, so a best run of one is dropped.
    if (best_len < 2) {
        best = -1;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i takes the last step past the run. For the address of eight zero
            // groups i becomes 7, then 8, and the text is just "::".
            i += best_len - 1;
            continue;
        }
        // The "::" already separates the groups on both sides, so no further colon follows it.
        if (!out.empty() && out.back() != ':') {
            out.push_back(':');
        }
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

IpAddr masked(const IpAddr& a, int prefix) {
    auto clear = [prefix](auto bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            int keep = prefix - static_cast<int>(i) * 8;
            if (keep >= 8) {
                continue;
            }
            if (keep <= 0) {
                bytes[i] = 0;
            } else {
                bytes[i] &= static_cast<unsigned char>(0xFF << (8 - keep));
            }
        }
        return bytes;
    };
    if (a.is_v4()) {
        return IpAddr(asio_ip::address_v4(clear(a.to_v4().to_bytes())));
    }
    // The address is rebuilt from its bytes alone, so a scope id does not carry over.
    return IpAddr(asio_ip::address_v6(clear(a.to_v6().to_bytes())));
}

std::string display(const CidrError& e) {
    // An error without a cleared address gets the general text too, so the optional is not read
    // while empty.
    if (e.kind == CidrError::Kind::Syntax || !e.cleared_address) {
        return "not a network in CIDR form, for example 10.10.0.0/24";
    }
    return fmt::format("host bits are set; use {}/{}", print_ip(*e.cleared_address),
                       e.cleared_prefix);
}

std::expected<Cidr, CidrError> Cidr::make(const IpAddr& address, int prefix) {
    int max = address.is_v4() ? 32 : 128;
    if (prefix < 0 || prefix > max) {
        return std::unexpected(CidrError{CidrError::Kind::Syntax});
    }
    auto net = masked(address, prefix);
    if (net != address) {
        return std::unexpected(CidrError{CidrError::Kind::HostBits, net, prefix});
    }
    return Cidr(net, prefix);
}

std::expected<Cidr, CidrError> Cidr::parse(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::unexpected(CidrError{CidrError::Kind::Syntax});
    }
    auto address = parse_ip(text.substr(0, slash));
    auto digits = text.substr(slash + 1);
    // Three digits are enough for the longest prefix, 128.
    if (!address || digits.empty() || digits.size() > 3) {
        return std::unexpected(CidrError{CidrError::Kind::Syntax});
    }
    int prefix = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::unexpected(CidrError{CidrError::Kind::Syntax});
    }
    return make(*address, prefix);
}

bool Cidr::contains(const IpAddr& a) const {
    // Prefix lengths of the two families do not compare, so an IPv4 network does not contain an
    // IPv4-mapped IPv6 address, whatever its last four bytes.
    if (a.is_v4() != address_.is_v4()) {
        return false;
    }
    return masked(a, prefix_) == address_;
}

std::string Cidr::to_string() const {
    return fmt::format("{}/{}", print_ip(address_), prefix_);
}

namespace {

template <class Duration>
std::string date_time_text_of(std::chrono::sys_time<Duration> at) {
    using namespace std::chrono;
    // floor goes to the earlier day for instants before 1970 too, which keeps the time of day from
    // being negative: one second before the epoch is 1969-12-31 and 23:59:59.
    auto day = floor<days>(at);
    year_month_day date{day};
    hh_mm_ss<Duration> time{at - day};
    std::string out = fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
        unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count());
    auto nanos = duration_cast<nanoseconds>(time.subseconds()).count();
    if (nanos != 0) {
        // The shortest of the three widths that loses nothing is taken: 500 ms gives .500, 1500
        // microseconds give .001500 and 1500 ns give .000001500.
        if (nanos % 1000000 == 0) {
            out += fmt::format(".{:03}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            out += fmt::format(".{:06}", nanos / 1000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

}  // namespace

std::string date_time_text(Instant at) {
    return date_time_text_of(at);
}

#if !defined(_LIBCPP_VERSION)
std::string date_time_text(std::chrono::sys_time<std::chrono::microseconds> at) {
    return date_time_text_of(at);
}
#endif

::graphql::Type date_time_type() {
    ::graphql::Type t;
    t.kind = ::graphql::TypeKind::Scalar;
    t.name = "DateTime";
    t.description = "A UTC instant: RFC 3339 text with its offset; written in UTC with \"+00:00\".";
    t.origin = std::type_index(typeid(Instant));
    t.scalar.parse_value = [](const json::value& v) -> std::expected<json::value, std::string> {
        // The reading serves only as a test. The text goes on as it came, with its own offset, so
        // code that needs the instant has to read it again.
        if (!v.is_string() || !read_date_time(v.get_string())) {
            return std::unexpected(std::string("not an RFC 3339 date-time with an offset"));
        }
        return v;
    };
    t.scalar.serialize = [](const json::value& v) -> std::expected<json::value, std::string> {
        // Only the JSON kind is checked; whoever supplies the value has already written it as
        // text, for which date_time_text is there.
        if (!v.is_string()) {
            return std::unexpected(std::string("not a date-time"));
        }
        return v;
    };
    return t;
}

::graphql::Type ip_addr_type() {
    ::graphql::Type t;
    t.kind = ::graphql::TypeKind::Scalar;
    t.name = "IpAddr";
    t.description = "An IPv4 or IPv6 address as text.";
    t.origin = std::type_index(typeid(IpAddr));
    t.scalar.parse_value = [](const json::value& v) -> std::expected<json::value, std::string> {
        return v;
    };
    t.scalar.serialize = [](const json::value& v) -> std::expected<json::value, std::string> {
        return v;
    };
    return t;
}

::graphql::Type cidr_type() {
    ::graphql::Type t;
    t.kind = ::graphql::TypeKind::Scalar;
    t.name = "Cidr";
    t.origin = std::type_index(typeid(Cidr));
    t.scalar.parse_value = [](const json::value& v) -> std::expected<json::value, std::string> {
        if (!v.is_string()) {
            return std::unexpected(std::string("Cidr must be a string"));
        }
        auto network = Cidr::parse(v.get_string());
        if (!network) {
            return std::unexpected(display(network.error()));
        }
        return v;
    };
    t.scalar.serialize = [](const json::value& v) -> std::expected<json::value, std::string> {
        return v;
    };
    return t;
}

}  // namespace hub::scalars
