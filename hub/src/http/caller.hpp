#pragma once

// Who a signed-in request's caller is, as the listener counts what one
// credential holds, and what the listener makes of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::http {

// Which kind of credential with fewer rights than the operator's one is.
// Each kind holds a share of the table of its own: read-only keys handed
// around never refuse the agents, nor the agents the build computers.
enum class Share : std::uint8_t {
    ReadOnly,  // a read-only key
    Agent,     // a key made for an agent
    Builder,   // a build computer's token
};
inline constexpr std::size_t shares = 3;

// One credential: a signed-in session's token, an API key or a builder
// token, known by its id.
struct Credential {
    std::array<std::uint8_t, 16> id{};
    // For the log: an API key's name; empty for the others, which the log
    // names by their id. Never the secret.
    std::string_view name;
    // Fewer rights than the operator's own: a read-only key, a key made for
    // an agent, a build computer's token. Its idle connections give way
    // before the operator's.
    bool limited = false;
    // Which of those it is, when limited.
    Share share = Share::ReadOnly;
};

// What the listener made of a request's being signed in.
enum class Keeping {
    Kept,     // the connection keeps its slot through the request
    Crowded,  // the credential holds as many connections as one may
    Gone,     // the slot went to a newer connection, and nothing could give way for it
    // Credentials of the kind of this one, with fewer rights than the
    // operator's, hold as many connections that never give way as their
    // kind may: the rest of the table is kept for the other kinds and the
    // operator's.
    Reserved,
};

}  // namespace hub::http
