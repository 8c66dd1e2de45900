#pragma once

// A source provider's constant declaration: what the engine and the connect
// flow know of a source, and the provider's functions they call through it.
// None of the functions keeps state.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source_exchange/change.hpp"
#include "source_exchange/change/rendered.hpp"
#include "source_exchange/change/settled.hpp"
#include "source_exchange/exchange.hpp"
#include "source_exchange/registration.hpp"

namespace source_exchange {

// How a source gets its token; only the App-key token pull is built.
enum class Acquisition : std::uint8_t { TokenPull };

struct Declaration {
    std::string_view key;   // "github"
    std::string_view name;  // "GitHub"
    Acquisition acquisition = Acquisition::TokenPull;

    // Token minting: the path for an installation id, and the reader of the
    // reply body.
    std::string (*mint_path)(std::string_view installation_id) = nullptr;
    std::expected<InstallationToken, Problem> (*parse_minted)(std::string_view body) = nullptr;

    std::string web_origin;  // https, where the source's pages are served

    // Registration of the hub's own App.
    std::string (*app_name)(std::span<const std::uint8_t, 7> bytes) = nullptr;
    std::string (*manifest)(const ManifestInput& input) = nullptr;
    std::optional<std::string> (*form_path)(std::optional<std::string_view> organisation) = nullptr;
    std::string (*install_path)(std::string_view slug) = nullptr;
    std::string (*settings_path)(const AppOwner* owner,
                                 std::optional<std::string_view> slug) = nullptr;
    std::string (*conversion_path)(std::string_view code) = nullptr;
    std::expected<Converted, Problem> (*parse_converted)(std::string_view body) = nullptr;
    std::string (*installation_path)(std::string_view installation_id) = nullptr;
    std::string_view installations_path;  // "/app/installations"
    std::expected<Installation, Problem> (*parse_installation)(std::string_view body) = nullptr;
    std::expected<std::vector<Installation>, Problem> (*parse_installations)(
        std::string_view body) = nullptr;

    std::vector<std::string_view> scopes;
    std::vector<std::string_view> gives;
    std::string api_origin;  // https, the REST API's origin
    std::optional<std::string_view> write_reason;

    // Changes: both present, or the source makes no changes.
    change::Rendered (*render)(const Change& change) = nullptr;
    change::Settled (*settle)(const Change& change, const change::ChangeReply& reply) = nullptr;

    std::uint32_t poll_interval = 900;  // seconds
};

}  // namespace source_exchange
