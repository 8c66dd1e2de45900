#pragma once

// What the provider and the engine hand each other for one read: the GET the
// provider asks for, the reply the engine brings back, and the problem with
// which the provider reports what it cannot use.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace source_exchange {

enum class PathRefusal : std::uint8_t {
    NotAPath,    // empty, not beginning with "/", or beginning with "//"
    Address,     // holds "://" or "@"
    DotSegment,  // a "." or ".." segment, or an encoded dot
};

using QueryPair = std::pair<std::string, std::string>;

// One GET against the source's API origin; the query values are encoded by
// the engine when it sends.
struct Request {
    std::string path;
    std::vector<QueryPair> query;

    static std::expected<Request, PathRefusal> get(std::string_view path,
                                                   std::vector<QueryPair> query);
    friend bool operator==(const Request&, const Request&) = default;
};

// The reply as the engine hands it on: the body only when it was read whole
// within the engine's bound.
struct SourceReply {
    std::uint16_t status = 0;
    std::optional<std::string> link;
    std::optional<std::string> body;
};

struct Problem {
    std::string code;  // lower snake_case, from the provider's closed list
    std::string subject;
    std::string message;
    friend bool operator==(const Problem&, const Problem&) = default;
};

}  // namespace source_exchange
