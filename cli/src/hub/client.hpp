#pragma once

// The command line's GraphQL client of one hub: each request a POST to
// /graphql with the operator's token and, for an assistant's requests, the
// declaration "pelko-actor: agent", so that the hub audits them as AGENT.
// The hub's name is resolved here: the command line acts for the user, so
// any address the name gives is used. Over plain HTTP, which only a hub on
// this computer's loopback is reached by, a request goes only to a listener
// of this user: another user's program there is sent nothing.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hub/origin.hpp"
#include "json/json.hpp"

namespace cli::hub {

// How long one request may take, from resolving the name to the last byte.
inline constexpr std::chrono::seconds request_limit{30};
// The largest answer that is read.
inline constexpr std::size_t answer_limit = 32 * 1024 * 1024;

struct HubFailure {
    enum class Kind {
        unreachable,  // no connection, TLS refused or plain HTTP or https, a broken or late answer
        refused,      // the hub answered with an error: `message` is its sentence, cleaned
    };
    Kind kind = Kind::unreachable;
    std::string message;
};

// Who the hub is told acts: an assistant through `pelko mcp`, or the person
// at the command line.
enum class Actor { agent, user };

// The text with a full stop after it unless it ends a sentence already,
// closing quotes and brackets aside: how a sentence of the hub's that may
// end without one is joined to what follows.
std::string as_sentence(std::string text);

// The first error of a GraphQL answer as the hub worded it: its message and
// the sentence of each field it names, each a sentence of its own, then its
// code in brackets; unseen characters are marked and the text cut at 500
// characters. Nothing when the answer reports no error.
std::optional<std::string> first_error(const json::Value& answer);

// What the hub's answer that a request is not signed in (UNAUTHENTICATED)
// means to the person who set PELKO_TOKEN: none was given, or the one given
// is not taken. The commands and pelko mcp's tools say it alike: a tool's
// answer is all an assistant's user sees of pelko mcp.
std::string_view not_signed_in(bool token_given);

class Client {
  public:
    Client(Origin origin, std::optional<std::string> token, Actor actor = Actor::agent);
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;
    ~Client();

    // Runs one operation; gives its "data" when the hub reported no error.
    std::expected<json::Value, HubFailure> request(std::string_view document,
                                                   json::Value variables) const;

    const Origin& origin() const { return origin_; }

    // The hub's http address, once a request to an https address on this
    // computer's loopback found a hub there that answers plain HTTP.
    const std::optional<Origin>& plain_http() const { return plain_http_; }

    // The http address at the port of an https address on this computer's
    // loopback whose TLS handshake failed where a listener of another user
    // holds the port: where that user's pelko may reach a hub that serves
    // plain HTTP there. Nothing was sent to find out.
    const std::optional<Origin>& another_users() const { return another_users_; }

    // The hub's https address, once a request to its http address on this
    // computer's loopback found a hub there that answers TLS.
    const std::optional<Origin>& https() const { return https_; }

    // Whether the TLS handshake failed on the hub's certificate.
    bool certificate_refused() const { return certificate_refused_; }

    // Whether the http address itself was sent nothing, its port being held
    // by a listener of another user.
    bool another_users_listener() const { return another_users_listener_; }

    // Whether a token is sent.
    bool has_token() const { return token_.has_value(); }

    // Whether the hub answered a request that it is not signed in
    // (UNAUTHENTICATED): without a token, or refusing the one given.
    bool signed_out() const { return signed_out_; }
    // Whether the hub refused a request as beyond the rights of the token
    // given (FORBIDDEN): a read-only key asked to change something, say.
    bool forbidden() const { return forbidden_; }
    // Whether the hub refused a request's input as a whole as not of the
    // shape its schema describes (VALIDATION at the field "input"): a check's
    // config of a kind it does not know, say, or a setting no kind has.
    bool shape_refused() const { return shape_refused_; }

  private:
    Origin origin_;
    mutable std::optional<Origin> plain_http_;
    mutable std::optional<Origin> https_;
    mutable bool certificate_refused_ = false;
    mutable std::optional<Origin> another_users_;
    mutable bool another_users_listener_ = false;
    mutable bool signed_out_ = false;
    mutable bool forbidden_ = false;
    mutable bool shape_refused_ = false;
    std::optional<std::string> token_;
    Actor actor_ = Actor::agent;
};

}  // namespace cli::hub
