#pragma once

// A channel's secret values in memory, one record per kind, and their JSON
// form inside the sealed envelope (`Wire`). Every value is a Secret, wiped
// when it is dropped.

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/credentials/secret.hpp"
#include "fleet/notifications/channels/settings.hpp"

namespace hub::fleet::notifications::channels {

using credentials::secret::Secret;

struct WebhookSecrets {
    Secret url;                   // the whole URL
    std::vector<Secret> headers;  // in the order of the settings' header names
};

struct NtfySecrets {
    Secret topic;
    std::optional<Secret> token;
};

struct EmailSecrets {
    Secret password;
};

// The service URLs of the stateless mode, or the configuration key.
struct AppriseSecrets {
    std::variant<std::vector<Secret>, Secret> value;
};

// In the order of Settings.
using Secrets = std::variant<WebhookSecrets, NtfySecrets, EmailSecrets, AppriseSecrets>;

// The secret members of an envelope as read: a missing or null string is
// absent, a missing array empty.
struct Wire {
    std::optional<Secret> url;
    std::vector<Secret> headers;
    std::optional<Secret> topic;
    std::optional<Secret> token;
    std::optional<Secret> password;
    std::vector<Secret> urls;
    std::optional<Secret> key;
};

namespace secrets {

// The secret as wire text. The envelope writer turns each broken UTF-8
// sequence into U+FFFD, so valid text is used where it lies, uncopied.
std::string_view lossy(const Secret& s);

// A wire text taken into a Secret; the text it came from is wiped.
Secret own(std::string& text);

// The secrets when the wire holds exactly the members the settings expect
// (a string counts when present, an array when it has an element), else
// nothing.
std::optional<Secrets> from_wire(const Settings& settings, Wire wire);

}  // namespace secrets

}  // namespace hub::fleet::notifications::channels
