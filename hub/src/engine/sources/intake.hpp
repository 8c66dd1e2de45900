#pragma once

// The intakes through which sync runs feed what a source gives into other
// areas, and the registry of the source declarations and intakes, fixed at
// start.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/extensions/registry.hpp"
#include "engine/sources/model.hpp"
#include "pg/error.hpp"
#include "pg/session.hpp"
#include "source_exchange/declaration.hpp"
#include "source_exchange/exchange.hpp"

namespace hub::engine::sources {

using source_exchange::Declaration;
using source_exchange::Problem;
using source_exchange::Request;

// One page as an intake takes it. The body lives as long as the call.
struct Page {
    const Request& request;
    const boost::json::value& slice;  // the slice the request was made from
    SourceAccountId account;
    std::uint16_t status = 0;
    std::optional<std::string_view> link;
    std::optional<std::string_view> body;  // none when larger than the hub reads
    Instant at;
};

struct Taken {
    boost::json::value slice;
    std::uint32_t inserted = 0;
    std::uint32_t changed = 0;
    std::uint32_t unchanged = 0;
    std::uint32_t removed = 0;
    std::vector<Problem> problems;
};

struct IntakeError {
    struct Database {
        pg::Error error;
    };
    struct Refused {
        std::string reason;
    };
    std::variant<Database, Refused> kind;
};

// "database error", or "the records were refused: " and the reason.
std::string display(const IntakeError& e);

// One page as a working slice takes it: the page without the slice, which
// the working slice is.
struct Reply {
    const Request& request;
    SourceAccountId account;
    std::uint16_t status = 0;
    std::optional<std::string_view> link;
    std::optional<std::string_view> body;
    Instant at;
};

// What one page did: whether it moved the slice on, and the edits to store
// for it, as JSON Patch operations (RFC 6902) on the slice's stored form, in
// order (the first page's also hold what `Intake::start` changed); the
// counts and problems as in `Taken`.
struct Moved {
    bool moved = false;
    boost::json::array edits;
    std::uint32_t inserted = 0;
    std::uint32_t changed = 0;
    std::uint32_t unchanged = 0;
    std::uint32_t removed = 0;
    std::vector<Problem> problems;
};

// An intake's slice through one run, in whatever form the intake keeps it;
// the run holds it between pages and stores only each page's edits.
class Working {
  public:
    virtual ~Working() = default;
    virtual std::optional<Request> next_request() const = 0;
    // Moves the slice on in place, on the page's fenced transaction. A page
    // that does not commit ends the run, which drops its working slice.
    // The first page's edits begin from the stored slice, so they hold what
    // `Intake::start` changed too.
    virtual boost::asio::awaitable<std::expected<Moved, IntakeError>> take(pg::Transaction& tx,
                                                                           const Reply& page) = 0;
};

class Intake {
  public:
    virtual ~Intake() = default;
    virtual std::string_view source() const = 0;
    virtual extensions::Key extension() const = 0;
    virtual std::string_view slice_key() const = 0;
    virtual boost::json::value begin(const boost::json::value& stored) const = 0;
    virtual std::optional<Request> next_request(const boost::json::value& slice) const = 0;
    // Runs on the page's fenced transaction, which the run commits with its
    // own bookkeeping only when this succeeds.
    virtual boost::asio::awaitable<std::expected<Taken, IntakeError>> take(
        pg::Transaction& tx, const Page& page) const = 0;
    virtual boost::asio::awaitable<std::expected<std::uint64_t, IntakeError>> forget(
        pg::Transaction& tx, SourceAccountId account) const = 0;
    // The run's working slice from the stored one. This one holds the slice
    // as JSON, hands it whole to begin, next_request and take, and gives a
    // changed slice as one edit that replaces it whole; an intake that keeps
    // a form of its own, and knows what a page changed, gives its own.
    virtual std::unique_ptr<Working> start(const boost::json::value& stored) const;
};

using SharedIntake = std::shared_ptr<const Intake>;

// Read-only once made; copies share the lists.
class Registry {
  public:
    Registry() : Registry({}, {}) {}
    Registry(std::vector<Declaration> declarations, std::vector<SharedIntake> intakes);

    // In declared order.
    const std::vector<Declaration>& declarations() const { return lists_->declarations; }
    // The first declaration whose key is exactly `key`.
    const Declaration* declaration(std::string_view key) const;
    bool consumer_on(std::string_view source, const extensions::OnSet& on) const;
    // Each extension once, in registration order.
    std::vector<extensions::Key> consumers(std::string_view source) const;
    std::vector<SharedIntake> intakes_of(std::string_view source) const;

  private:
    struct Lists {
        std::vector<Declaration> declarations;
        std::vector<SharedIntake> intakes;
    };
    std::shared_ptr<const Lists> lists_;
};

}  // namespace hub::engine::sources
