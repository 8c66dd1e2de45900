#pragma once

// The repository intake's state, stored as JSON between pages and runs: the
// phase, the next listing page, the ids listed so far in the pass, the
// inspection queue and each inspected repository's marks. Also the intake's
// answer to one reply.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "provider_github/record.hpp"
#include "source_exchange/exchange.hpp"

namespace provider_github::state {

enum class Phase : std::uint8_t { List, Signs, Done };
enum class Step : std::uint8_t { Tree, Deployments, History };

struct Pending {
    std::string id;
    std::string name;                      // "owner/name" at listing time
    std::string branch;                    // the default branch at listing time
    std::optional<std::string> pushed_at;  // the pushed text
    Step step = Step::Tree;
    friend bool operator==(const Pending&, const Pending&) = default;
};

struct Slice {
    Phase phase = Phase::List;
    std::uint32_t page = 1;
    std::vector<std::string> listed;
    std::vector<Pending> pending;  // front first
    std::map<std::string, std::optional<std::string>> seen;
    std::map<std::string, std::string> branches;

    // The state a value holds, or the fresh state when it does not read
    // (a missing key, a wrong type or range, an unknown word, `v` not 1).
    static Slice read(const json::Value& value);
    // The stored form: v, phase, page, listed, pending, seen, branches.
    json::Value write() const;

    friend bool operator==(const Slice&, const Slice&) = default;
};

// The intake's answer to one reply.
struct Normalised {
    std::vector<record::Record> records;
    std::vector<source_exchange::Problem> problems;
    json::Value state;
};

}  // namespace provider_github::state
