#pragma once

// The one way the source engine talks to a source: an HTTPS client that
// reaches only the source's own API hosts, builds addresses under the
// source's API origin, and reads each reply into a bounded answer whose body
// is secret. Connections are kept open and used again. Copies of a
// Transport share the client, the allowed hosts, the token cache and the
// live state.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "engine/sources/live/pace.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/targets/targets.hpp"
#include "outgoing/client.hpp"
#include "source_exchange/change/rendered.hpp"
#include "source_exchange/exchange.hpp"

namespace hub::engine::sources::live {
struct Live;
}

namespace hub::engine::sources::acquisition {

class Tokens;

using SharedToken = std::shared_ptr<const fleet::credentials::secret::Secret>;

namespace transport {

using clock::Instant;
using fleet::credentials::secret::Secret;

// Rate-limit facts of one reply, as its headers gave them.
struct Limits {
    std::optional<std::uint64_t> remaining;    // x-ratelimit-remaining
    std::optional<std::int64_t> reset;         // x-ratelimit-reset, Unix seconds
    std::optional<std::uint64_t> retry_after;  // retry-after, seconds

    static Limits of(const outgoing::Head& head);
    friend bool operator==(const Limits&, const Limits&) = default;
};

// The first value of the header as an unsigned number: visible ASCII only,
// white space around it and a leading "+" allowed.
std::optional<std::uint64_t> number(const outgoing::Head& head, std::string_view name);
// The same for a signed number ("+" or "-").
std::optional<std::int64_t> signed_number(const outgoing::Head& head, std::string_view name);

// The facts with the reset as an instant (none outside the date range).
struct LimitFacts {
    std::optional<std::uint64_t> remaining;
    std::optional<std::uint64_t> retry_after;
    std::optional<Instant> reset;
};
std::optional<Instant> reset_instant(std::optional<std::int64_t> seconds);

struct Answer {
    std::uint16_t status = 0;
    Limits limits;
    std::optional<std::string> link;
    // None when the body was larger than the hub reads.
    std::optional<Secret> body;

    LimitFacts limit() const;
};

enum class SendFailure : std::uint8_t {
    Refused,      // the request could not be formed; nothing was sent
    Unreachable,  // sending or reading failed; for a change, nothing reached the source
    Unanswered,   // a change that may have reached the source got no answer
};

enum class BuildFailed { BuildFailed };
// "the source transport could not be built"
std::string_view display(BuildFailed);
// "the host is not an allowed source"
inline constexpr std::string_view not_allowed_text = "the host is not an allowed source";

// What tests change; the hub runs with the defaults.
struct Settings {
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
    std::chrono::steady_clock::duration whole_limit = std::chrono::seconds(20);
    std::size_t body_limit = 8 * 1024 * 1024;
    // Names that stand for fixed addresses, and roots trusted beside (or,
    // without the system's, instead of) the system store.
    fleet::targets::Overrides names;
    std::vector<std::string> extra_roots;
    bool system_roots = true;
    // Kept connections: how long one may sit idle, and how many are kept per
    // address and name. Live reads run two per account at once, so a page
    // that reads for several accounts has a dozen or more in flight, and
    // while they wait on the database between reads nearly all of their
    // connections sit idle at once; keeping fewer than that open made them
    // shake hands anew (with 4, about five times slower than curl reusing
    // its connections in the benchmark; with 16, 20 reads in flight still
    // opened up to 50 connections where 20 would do).
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(60);
    std::size_t idle_per_address = 32;
    // The live lanes' waits for a permit and between changes.
    live::pace::Waits lanes;
};

// The host an origin names when it is an https URL with a domain host, in
// lower case.
std::optional<std::string> host_name(std::string_view origin);

class Transport {
  public:
    static std::expected<Transport, BuildFailed> make(const std::vector<std::string>& origins,
                                                      fleet::targets::AddressPolicy policy,
                                                      Settings settings = {});

    // The address of `request` under `origin`, or nothing when the origin is
    // not an allowed https origin or the request is not one the hub sends.
    std::optional<std::string> url(std::string_view origin,
                                   const source_exchange::Request& request) const;

    // An authenticated GET.
    boost::asio::awaitable<std::expected<Answer, SendFailure>> get(std::string address,
                                                                   SharedToken token) const;
    // An authenticated POST, PUT or PATCH with an optional JSON body.
    boost::asio::awaitable<std::expected<Answer, SendFailure>> change(
        std::string address, SharedToken token, source_exchange::change::Method method,
        std::optional<std::string> body) const;
    // The unauthenticated POST of a manifest conversion.
    boost::asio::awaitable<std::expected<Answer, SendFailure>> convert(std::string address) const;
    // The POST that mints an installation token, with the App token.
    boost::asio::awaitable<std::expected<Answer, SendFailure>> mint(std::string address,
                                                                    Secret app_token) const;

    // "Bearer " and the token, or nothing when the token is no valid header
    // value. The caller wipes it.
    static std::optional<std::string> bearer(std::string_view token);

    Tokens& tokens() const;
    live::Live& live() const;

    // Connections kept open right now on the executor's context (for tests).
    std::size_t idle_connections(const boost::asio::any_io_executor& ex) const;

    struct State;

  private:
    explicit Transport(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace transport

using transport::Transport;

}  // namespace hub::engine::sources::acquisition
