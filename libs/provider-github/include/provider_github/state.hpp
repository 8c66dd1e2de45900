#pragma once

// The repository intake's state, stored as JSON between pages and runs: the
// phase, the next listing page, the ids listed so far in the pass, the
// inspection queue and each inspected repository's marks. Also the intake's
// answer to one reply.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    std::deque<Pending> pending;  // front first; a deque, as the front leaves most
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

// The same answer given by a reader that moved a `Tracked` slice on in place.
struct Answer {
    std::vector<record::Record> records;
    std::vector<source_exchange::Problem> problems;
};

// A slice moved on in place, each change also noted as a JSON Patch
// operation (RFC 6902: add, remove, replace) on its stored form, so that
// whoever holds the stored form can follow a change without the whole state
// being written again. Only real changes are noted: a slice that did not move
// gives no operations.
class Tracked {
  public:
    explicit Tracked(Slice slice) : slice_(std::move(slice)) {}
    const Slice& slice() const { return slice_; }

    // Notes the whole stored form in place of whatever was stored: for a
    // stored value that is not already the slice's own written form.
    void restate();
    void set_phase(Phase phase);
    void set_page(std::uint32_t page);
    void list(std::string id);  // appended to `listed`
    void clear_listed();
    void queue(Pending entry);  // appended to `pending`
    void clear_pending();
    void set_front_step(Step step);
    void drop_front();
    // Removes the queued entries `drop` holds true for; the others keep
    // their order.
    template <class Drop>
    void drop_queued(Drop drop) {
        for (std::size_t i = slice_.pending.size(); i-- > 0;) {
            if (drop(std::as_const(slice_.pending[i]))) {
                erase_queued(i);
            }
        }
    }
    // `seen` and `branches` of the entry, from its pushed text and branch.
    void mark(const Pending& entry);
    // Removes the id's marks.
    void unmark(const std::string& id);

    // The operations since the last call, oldest first.
    json::Array take_edits();

  private:
    void erase_queued(std::size_t index);
    void note(std::string_view op, std::string path, std::optional<json::Value> value);

    Slice slice_;
    json::Array edits_;
};

// Whether two JSON values are the same, members of objects in any order.
bool same_json(const json::Value& a, const json::Value& b);

// The stored form of one queued entry.
json::Value write_pending(const Pending& p);
// A JSON Pointer reference token: "~" as "~0", "/" as "~1".
std::string pointer_token(std::string_view key);

}  // namespace provider_github::state
