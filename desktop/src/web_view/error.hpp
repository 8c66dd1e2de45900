#pragma once

// The one error of the web view commands: a code word the front end gets as
// {"code": WORD}, with no message.

#include <cstdint>
#include <string_view>

namespace pelko_desktop::web_view {

enum class Error : std::uint8_t {
    Caller,
    TabId,
    DeviceId,
    Url,
    Scheme,
    Userinfo,
    Host,
    Arguments,
    Bounds,
    Step,
    Fingerprint,
    PinScheme,
    PinningUnavailable,
    TabOpen,
    TabLimit,
    UnknownTab,
    Window,
    Store,
    Native,
    // Reading a site's certificate.
    Address,
    Unreachable,
    Handshake,
    NoCertificate,
    Timeout,
};

std::string_view code(Error error);

}  // namespace pelko_desktop::web_view
