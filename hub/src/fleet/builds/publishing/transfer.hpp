#pragma once

// The publisher's requests to the release bucket and its public address:
// sending a signed request through the outgoing client to the addresses the
// endpoint resolves to, reading an object as a stream against what the
// builder reported, writing, and judging each answer as a stop of the run
// (refused, busy, or the job lost).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/builds/model.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/targets/targets.hpp"
#include "outgoing/client.hpp"

namespace hub::fleet::builds::publishing::transfer {

namespace asio = boost::asio;

// Why a stage of the run stopped. Refused carries a sentence for the
// operator, Busy one of the fixed words below; Lost carries nothing.
struct Stop {
    enum class Kind { Refused, Busy, Lost };
    Kind kind = Kind::Busy;
    std::string text;

    static Stop refused(std::string text) { return Stop{Kind::Refused, std::move(text)}; }
    static Stop busy(std::string_view word) { return Stop{Kind::Busy, std::string(word)}; }
    static Stop lost() { return Stop{Kind::Lost, {}}; }

    friend bool operator==(const Stop&, const Stop&) = default;
};

inline constexpr std::string_view kBucketRead = "bucket read";
inline constexpr std::string_view kBucketWrite = "bucket write";
inline constexpr std::string_view kPublicRead = "public read";
inline constexpr std::string_view kDatabase = "database";

// How long each part of an exchange may take. A read has no limit of its
// own beyond these (the run's limit bounds it): a large file takes minutes,
// and only a peer that stops sending ends it.
struct Limits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
    // From the first connection attempt to the end of the answer's head.
    std::chrono::steady_clock::duration head = std::chrono::seconds(60);
    // The longest wait for the next piece of a body.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
    // A whole write, copy, HEAD or DELETE, answer included.
    std::chrono::steady_clock::duration write = std::chrono::seconds(120);
};

// The publishing loop's HTTP client: its limits, the certificates it trusts
// beside the system's store, and the names tests have resolve elsewhere. It
// follows no redirect and uses no proxy.
struct Client {
    Limits limits;
    std::vector<std::string> extra_roots;  // DER
    targets::Overrides names;

    // None when an extra root does not parse.
    static std::optional<Client> make(Limits limits = {}, std::vector<std::string> roots = {});
};

// What a read of a checked file gave: its ETag (as sent, quotes kept) and,
// for SHA256SUMS, its bytes.
struct Checked {
    std::string etag;
    std::optional<std::string> kept;
};

// Sees every piece of a body as it arrives.
using OnChunk = std::function<void(std::string_view)>;

// 429 and every 5xx: the store asks to come back later.
bool busy(unsigned status);

// The "etag" header when it is usable: present, not empty, at most 128
// bytes of visible ASCII, space or tab.
std::optional<std::string> etag_of(const outgoing::Response& response);

// A signed request as the outgoing client sends it; none when the address
// does not parse or a header is not one HTTP allows.
std::optional<outgoing::Request> request(const Signed& signed_request, std::string body);

// A GET of an object checked against the file the builder reported, every
// piece also handed to `on_chunk`.
asio::awaitable<std::expected<Checked, Stop>> read(Client client, Signed get, UploadedFile expected,
                                                   OnChunk on_chunk);

// A GET of a small object, at most `limit` bytes; no ETag or sum checked.
asio::awaitable<std::expected<std::string, Stop>> read_small(Client client, Signed get,
                                                             std::string name, std::size_t limit);
// The same with none for an object that is not there (404).
asio::awaitable<std::expected<std::optional<std::string>, Stop>> read_object(Client client,
                                                                             Signed get,
                                                                             std::string name,
                                                                             std::size_t limit);

// A PUT or copy: done, or the stop its answer means.
asio::awaitable<std::expected<void, Stop>> send(Client client, Signed write, std::string body,
                                                std::string name);

// What a HEAD of an object answered: its status and usable ETag. None when
// nothing answered within the write limit.
struct Headed {
    unsigned status = 0;
    std::optional<std::string> etag;
};
asio::awaitable<std::optional<Headed>> head(Client client, Signed head);

// False when the host of `url` resolves to an address the requests may not
// go to. A name that does not resolve now, or an address that does not
// parse, is left to the requests, which then find no answer.
asio::awaitable<bool> reachable(Client client, std::string url);

// The status of an unsigned GET of a public address (no redirect followed,
// the body not read); none when nothing answered.
asio::awaitable<std::optional<unsigned>> public_status(Client client, std::string url);

// The longest answer body of a write that is looked at.
inline constexpr std::size_t kWriteAnswerBytes = 65536;

}  // namespace hub::fleet::builds::publishing::transfer
