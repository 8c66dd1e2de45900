// The listener check: the address form, the device link's rule and the
// loopback owner judgement it shares with the command line.

#include "hub_listener.hpp"

namespace pelko_desktop::hub_listener {

// An enumerator without a case here would read as "none", because whatever the switch leaves falls
// to the last return.
std::string_view word(Owner owner) {
    switch (owner) {
        case Owner::Own:
            return "own";
        case Owner::Other:
            return "other";
        case Owner::None:
            break;
    }
    return "none";
}

std::optional<std::uint16_t> origin_port(std::string_view origin) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!origin.starts_with(prefix)) {
        return std::nullopt;
    }
    const auto digits = origin.substr(prefix.size());
    // Five digits cap the value at 99999, so the sum below cannot overflow. Leading zeros count as
    // digits: "00080" gives 80.
    if (digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Tested before the narrowing cast, which would turn 65536 into 0 and 65537 into 1.
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool own_allowed(const DeviceLinkStatus& link, std::uint16_t port) {
    // With started_port 4000 and a phase other than Up, port 4001 gives true here and 4000 goes on
    // to give false.
    if (!link.started_port || *link.started_port != port) {
        return true;
    }
    return link.phase == LinkPhase::Up && link.listening_port == port;
}

Owner owner(std::uint16_t port, bool allowed) {
    return outgoing::loopback::owner(port, allowed);
}

}  // namespace pelko_desktop::hub_listener
