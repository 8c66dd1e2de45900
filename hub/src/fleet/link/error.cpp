/*
 * Turns a link failure into two texts, a sentence to read and a compact variant form for
 * debugging. Both choose by kind, and use the reason only for an exposed socket and the refusal
 * only for a refused request.
 */
#include "fleet/link/error.hpp"

#include <fmt/core.h>

namespace hub::fleet::link {

std::string display(const Error& e) {
    using K = Error::Kind;
    switch (e.kind) {
        case K::Off:
            return "the hub has no link control socket";
        case K::NotRunning:
            return "the link's control socket is not there";
        case K::Exposed:
            return fmt::format("the link's control socket is exposed: {}", e.reason);
        case K::TimedOut:
            return "the link did not answer in time";
        case K::Connection:
            return "the connection to the link failed";
        case K::Unreadable:
            return "the link's reply is empty, longer than 1 MiB or not the expected shape";
        case K::Refused:
            return fmt::format("the link refused the request: {}", model::display(e.refusal));
    }
    // Each enumerator returns above, so only a value outside the enum gets here and reads as the
    // default kind. With no default label, a compiler can warn when a new kind is left out.
    return "the connection to the link failed";
}

std::string debug(const Error& e) {
    using K = Error::Kind;
    switch (e.kind) {
        case K::Off:
            return "Off";
        case K::NotRunning:
            return "NotRunning";
        case K::Exposed:
            return fmt::format("Exposed({})", e.reason);
        case K::TimedOut:
            return "TimedOut";
        case K::Connection:
            return "Connection";
        case K::Unreadable:
            return "Unreadable";
        case K::Refused:
            return fmt::format("Refused({})", model::name(e.refusal));
    }
    // The same fallback kind as in `display`.
    return "Connection";
}

}  // namespace hub::fleet::link
