#pragma once

// Which Apprise service URLs the hub passes on: eight chat and paging
// services, and only the URL options that shape a message. Applied to every
// URL an operator enters and again to every stored URL before it is sent.

#include <string_view>

namespace hub::fleet::notifications::channels::apprise_url {

enum class Verdict { Permitted, Malformed, UnsupportedService, RefusedOption };

Verdict permitted(std::string_view text);

// The operator's sentence of a refusal; empty for Permitted.
std::string_view message(Verdict v);

}  // namespace hub::fleet::notifications::channels::apprise_url
