/*
 * Writes what GitHub's replies say about repositories into the hub's tables, one page at a time
 * within the caller's transaction. A page is normalised by the provider into records, and
 * `take_record` sends each to the function for its kind, which writes through `store` and adds to
 * the counters in `Taken`. `RepositoryIntake::take` converts the whole state in and out for each
 * page, while `RepositoryWorking` keeps it for a run and gives back only edits. An unusable
 * repository is noted as a problem and the page goes on; a database error ends the page.
 */
#include "work/projects/intake.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <limits>
#include <set>

#include "json/value.hpp"
#include "provider_github/intake.hpp"
#include "work/projects/import.hpp"
#include "work/projects/proposals.hpp"
#include "work/projects/slug.hpp"
#include "work/projects/store.hpp"

namespace hub::work::projects::intake {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace record = provider_github::record;
using engine::sources::IntakeError;
using engine::sources::Moved;
using engine::sources::Page;
using engine::sources::Reply;
using engine::sources::Taken;

namespace {

// Inclusive: a name of exactly 300 bytes passes `usable_name`.
constexpr std::size_t most_name_bytes = 300;

// The engine keeps slices as Boost values, the provider as its own; the
// slices hold no numbers beyond 64-bit integers.
json::Value to_json(const bj::value& v) {
    // Arrays and objects recurse, so the depth of the calls follows the nesting of the value. The
    // return after the switch covers a kind outside those listed.
    switch (v.kind()) {
        case bj::kind::null:
            return json::Value();
        case bj::kind::bool_:
            return json::Value(v.get_bool());
        case bj::kind::int64:
            return json::Value(v.get_int64());
        case bj::kind::uint64:
            return json::Value(v.get_uint64());
        // The number goes over as its JSON text, since the provider's type is built from text; one
        // that does not parse becomes null.
        case bj::kind::double_: {
            auto n = json::Number::from_text(bj::serialize(v));
            return n ? json::Value(std::move(*n)) : json::Value();
        }
        case bj::kind::string:
            return json::Value(std::string_view(v.get_string()));
        case bj::kind::array: {
            json::Array out;
            out.reserve(v.get_array().size());
            for (const auto& e : v.get_array()) {
                out.push_back(to_json(e));
            }
            return out;
        }
        case bj::kind::object: {
            // Boost's keys are distinct already; inserting member by member
            // would compare each key with every one before it.
            std::vector<json::Member> members;
            members.reserve(v.get_object().size());
            for (const auto& m : v.get_object()) {
                members.push_back({std::string(m.key()), to_json(m.value())});
            }
            return *json::Object::from_members(std::move(members));
        }
    }
    return json::Value();
}

// The way back from `to_json`, used for the state or edits that the engine is to store.
bj::value to_boost(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null:
            return nullptr;
        case json::Kind::Bool:
            return *v.if_bool();
        case json::Kind::Number: {
            const auto& n = *v.if_number();
            // Integers are tried before the double, which holds only 53 bits exactly and would
            // round large ids. 9223372036854775807 still fits the signed form; 9223372036854775808
            // is one too many and is taken by the unsigned one.
            if (auto i = n.to_int64()) {
                return *i;
            }
            if (auto u = n.to_uint64()) {
                return *u;
            }
            return n.to_double();
        }
        case json::Kind::String:
            return bj::string(*v.if_string());
        case json::Kind::Array: {
            bj::array out;
            out.reserve(v.if_array()->size());
            for (const auto& e : *v.if_array()) {
                out.push_back(to_boost(e));
            }
            return out;
        }
        case json::Kind::Object: {
            bj::object out;
            for (const auto& m : *v.if_object()) {
                out[m.key] = to_boost(m.value);
            }
            return out;
        }
    }
    return nullptr;
}

// Brings a database count into the counters' range: -1 becomes 0 and 5000000000 becomes
// 4294967295.
std::uint32_t clamp32(std::int64_t n) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Stops at the largest value instead of wrapping round to 0, so a full counter never looks like an
// empty one.
void count(std::uint32_t& counter) {
    if (counter < std::numeric_limits<std::uint32_t>::max()) {
        ++counter;
    }
}

// Wraps a failed statement in the engine's error type; every store call in this file reports its
// failure through here.
IntakeError database(pg::Error e) {
    return IntakeError{IntakeError::Database{std::move(e)}};
}

using Done = std::expected<void, IntakeError>;

// Refuses unusable names first, then lets `import::step` choose the write, and last stores the
// metadata. Both refusals return success with a problem added, so the page's other records are
// still taken; a refused repository touches no row and no counter.
asio::awaitable<Done> take_repository(pg::Transaction& tx, const Reply& page,
                                      const record::Repository& r, Taken& taken) {
    if (!usable_name(r.full_name)) {
        taken.problems.push_back(
            {"repository_unusable", r.id,
             "the repository name is not owner/name of at most 300 characters"});
        co_return Done{};
    }
    if (!r.name_usable) {
        // Stored, it could stand for another repository or reach nothing.
        taken.problems.push_back(
            {"repository_unusable", r.id,
             "the repository name holds a character or part GitHub never gives"});
        co_return Done{};
    }
    // Two layers: the expected holds a database error, and the optional inside it is empty for a
    // repository that has no row yet.
    auto known = co_await store::known(tx, r.id);
    if (!known) {
        co_return std::unexpected(database(std::move(known.error())));
    }
    const auto listed = canonical(r);
    const auto step = import::step(*known, listed);
    switch (step) {
        case import::ImportStep::Import: {
            auto stem = slug::stem(r.full_name);
            // The slugs resembling the stem are read before choosing, so that the choice can take
            // account of those already in use.
            auto taken_slugs = co_await store::slugs_like(tx, stem);
            if (!taken_slugs) {
                co_return std::unexpected(database(std::move(taken_slugs.error())));
            }
            auto chosen = slug::for_repository(r.full_name, *taken_slugs);
            std::string name(import::project_name(r.full_name));
            auto made = co_await store::import(tx, std::move(chosen), std::move(name), page.account,
                                               r, page.at);
            if (!made) {
                co_return std::unexpected(database(std::move(made.error())));
            }
            count(taken.inserted);
            break;
        }
        case import::ImportStep::Refresh: {
            // The optional holds a row here, because `step` answers Import whenever it is empty.
            // The same goes for Returned below.
            const auto id = (*known)->id;
            auto done = co_await store::refresh(tx, id, r, page.account, page.at);
            if (!done) {
                co_return std::unexpected(database(std::move(done.error())));
            }
            count(taken.changed);
            break;
        }
        case import::ImportStep::Returned: {
            const auto id = (*known)->id;
            // Unlike a refresh, this passes only the id and the time: the listed fields of a
            // left-out repository are not handed to the store.
            auto done = co_await store::returned(tx, id, page.at);
            if (!done) {
                co_return std::unexpected(database(std::move(done.error())));
            }
            count(taken.changed);
            break;
        }
        case import::ImportStep::Unchanged:
            count(taken.unchanged);
            break;
    }
    // Runs after whichever step was chosen, Unchanged included, since the metadata is not part of
    // what `step` compares. It follows the switch so that a new repository has been imported
    // before its metadata is written. The counters do not tell whether the metadata changed.
    auto facts = store::metadata::of(r.original);
    auto written = co_await store::metadata::listed(tx, r.id, std::move(facts));
    if (!written) {
        co_return std::unexpected(database(std::move(written.error())));
    }
    co_return Done{};
}

// Hands the store the full set of listed ids for the account and adds the number it returns to the
// removed count.
asio::awaitable<Done> take_listed(pg::Transaction& tx, const Reply& page, const record::Listed& l,
                                  Taken& taken) {
    auto gone = co_await store::listed(tx, page.account, l.ids, page.at);
    if (!gone) {
        co_return std::unexpected(database(std::move(gone.error())));
    }
    // Added in 64 bits, because two 32-bit counts can exceed 32 bits: 4294967290 and 10 make
    // 4294967300, which the next statement caps at 4294967295.
    const std::uint64_t sum = std::uint64_t{taken.removed} + clamp32(*gone);
    taken.removed = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    co_return Done{};
}

// Counts by what the store reports: true for a changed row, false for one left as it was.
asio::awaitable<Done> take_history(pg::Transaction& tx, const record::History& h, Taken& taken) {
    auto changed = co_await store::metadata::history(tx, h);
    if (!changed) {
        co_return std::unexpected(database(std::move(changed.error())));
    }
    count(*changed ? taken.changed : taken.unchanged);
    co_return Done{};
}

// Replaces the stored signs of one origin with those of the record, but only when they differ.
// Signs of other origins are neither read nor compared here.
asio::awaitable<Done> take_signs(pg::Transaction& tx, const Reply& page, const record::Signs& s,
                                 Taken& taken) {
    auto known = co_await store::known(tx, s.repository);
    if (!known) {
        co_return std::unexpected(database(std::move(known.error())));
    }
    // A repository without a row or left out keeps no signs from this record; it counts as
    // unchanged, not as a problem.
    if (!*known || (*known)->left_out) {
        count(taken.unchanged);
        co_return Done{};
    }
    // The set sorts the pairs and drops duplicates, so that the comparison below does not depend
    // on the order in which GitHub's signs arrived. Two equal signs in the record give one pair.
    std::set<store::signs::Pair> set;
    for (const auto& sign : s.signs) {
        auto mine = parse_sign(record::word(sign.kind));
        // A kind the hub has no sign for is skipped without a problem.
        if (mine) {
            set.emplace(*mine, sign.path);
        }
    }
    std::vector<store::signs::Pair> wanted(set.begin(), set.end());
    const std::string origin(record::word(s.origin));
    const auto repository = (*known)->id;
    const auto project = (*known)->project_id;
    auto stored = co_await store::signs::of_origin(tx, repository, origin);
    if (!stored) {
        co_return std::unexpected(database(std::move(stored.error())));
    }
    // An element by element comparison, which needs the stored pairs in the same sorted order as
    // the set. Equal lists skip both the rewrite and the restating of proposals, so a repeated
    // page leaves the project alone.
    if (*stored == wanted) {
        count(taken.unchanged);
        co_return Done{};
    }
    auto replaced = co_await store::signs::replace(tx, repository, origin, std::move(wanted));
    if (!replaced) {
        co_return std::unexpected(database(std::move(replaced.error())));
    }
    // Must follow the replacement in the same transaction, so that the proposals are restated from
    // the new signs and not the old ones.
    auto restated = co_await proposals::restate(tx, project, page.at);
    if (!restated) {
        co_return std::unexpected(database(std::move(restated.error())));
    }
    count(taken.changed);
    co_return Done{};
}

// Dispatches on the record's kind. The last line takes whatever is left to be signs, and
// `std::get` throws otherwise, so a new kind of record needs its own branch above it.
asio::awaitable<Done> take_record(pg::Transaction& tx, const Reply& page, const record::Record& r,
                                  Taken& taken) {
    if (const auto* repository = std::get_if<record::Repository>(&r)) {
        co_return co_await take_repository(tx, page, *repository, taken);
    }
    if (const auto* listed = std::get_if<record::Listed>(&r)) {
        co_return co_await take_listed(tx, page, *listed, taken);
    }
    if (const auto* history = std::get_if<record::History>(&r)) {
        co_return co_await take_history(tx, *history, taken);
    }
    co_return co_await take_signs(tx, page, std::get<record::Signs>(r), taken);
}

}  // namespace

// Looks at the first slash only: "/name" and "owner/" fail for an empty side, while "a/b/c"
// passes. The test for a missing slash has to come before `slash + 1`, which would wrap to 0.
bool usable_name(std::string_view full_name) {
    const auto slash = full_name.find('/');
    return full_name.size() <= most_name_bytes && slash != std::string_view::npos && slash != 0 &&
           slash + 1 != full_name.size();
}

std::string_view RepositoryIntake::source() const {
    return store::github;
}

engine::extensions::Key RepositoryIntake::extension() const {
    return *engine::extensions::Key::parse("projects");
}

std::string_view RepositoryIntake::slice_key() const {
    return provider_github::intake_slice_key;
}

// The provider's `begin` works on its own JSON type, so the stored slice is converted in and the
// result converted back.
bj::value RepositoryIntake::begin(const bj::value& stored) const {
    return to_boost(provider_github::begin(to_json(stored)));
}

std::optional<engine::sources::Request> RepositoryIntake::next_request(
    const bj::value& slice) const {
    return provider_github::next_request(to_json(slice));
}

// Keeps nothing between calls: the state arrives in the page's slice and leaves in `taken.slice`.
// Its cost therefore grows with the whole state and not just with the page.
asio::awaitable<std::expected<Taken, IntakeError>> RepositoryIntake::take(pg::Transaction& tx,
                                                                          const Page& page) const {
    source_exchange::SourceReply reply;
    reply.status = page.status;
    if (page.link) {
        reply.link = std::string(*page.link);
    }
    if (page.body) {
        reply.body = std::string(*page.body);
    }
    auto read = provider_github::normalise(page.request, reply, to_json(page.slice));
    Taken taken;
    taken.problems = std::move(read.problems);
    // The functions above take a `Reply`, so both ways of running share them; the slice is left
    // out because none of them needs it.
    const Reply replied{page.request, page.account, page.status, page.link, page.body, page.at};
    for (const auto& r : read.records) {
        // Records are taken in the order the provider gave them. At the first error the writes
        // already made stay in `tx`, and it is the caller who must roll them back.
        auto done = co_await take_record(tx, replied, r, taken);
        if (!done) {
            co_return std::unexpected(std::move(done.error()));
        }
    }
    // A left-out repository is never inspected and keeps no marks.
    auto left_out = co_await store::left_out(tx);
    if (!left_out) {
        co_return std::unexpected(database(std::move(left_out.error())));
    }
    json::Value state = std::move(read.state);
    for (const auto& id : *left_out) {
        // Each call returns a new state that the next one starts from, so all left-out ids are
        // dropped before the conversion below.
        state = provider_github::forget_repository(state, id);
    }
    taken.slice = to_boost(state);
    co_return taken;
}

namespace {

// The provider's state read once for the run and moved on in place, so that
// a page costs what it changes; each page stores only its edits.
class RepositoryWorking final : public engine::sources::Working {
  public:
    // The one full conversion of the stored state in a run; later pages convert only their edits.
    explicit RepositoryWorking(const bj::value& stored) : state_(to_json(stored)) {}

    std::optional<engine::sources::Request> next_request() const override {
        return state_.next_request();
    }

    asio::awaitable<std::expected<Moved, IntakeError>> take(pg::Transaction& tx,
                                                            const Reply& page) override {
        // What `begin` changed goes with the first page stored.
        json::Array edits = state_.take_edits();
        source_exchange::SourceReply reply;
        reply.status = page.status;
        if (page.link) {
            reply.link = std::string(*page.link);
        }
        if (page.body) {
            reply.body = std::string(*page.body);
        }
        // Moves `state_` on at once, before any row is written. If a later step fails, the state
        // is already ahead of the database and the edits taken so far are lost with the return, so
        // a run cannot simply carry on with this object after an error.
        auto read = state_.normalise(page.request, reply);
        Taken taken;
        taken.problems = std::move(read.problems);
        for (const auto& r : read.records) {
            auto done = co_await take_record(tx, page, r, taken);
            if (!done) {
                co_return std::unexpected(std::move(done.error()));
            }
        }
        // A left-out repository is never inspected and keeps no marks.
        auto left_out = co_await store::left_out(tx);
        if (!left_out) {
            co_return std::unexpected(database(std::move(left_out.error())));
        }
        for (const auto& id : *left_out) {
            state_.forget_repository(id);
        }
        // The edits were already drained at the top, so this second call yields only what this
        // page and the forgetting changed.
        json::Array page_edits = state_.take_edits();
        Moved moved;
        // Judged from the page's own edits. If `begin` made two edits and the page none, both are
        // handed over but `moved` is false.
        moved.moved = !page_edits.empty();
        // Appended after the earlier edits, which keeps them in the order in which they were made.
        for (auto& e : page_edits) {
            edits.push_back(std::move(e));
        }
        moved.edits = to_boost(json::Value(std::move(edits))).as_array();
        moved.inserted = taken.inserted;
        moved.changed = taken.changed;
        moved.unchanged = taken.unchanged;
        moved.removed = taken.removed;
        moved.problems = std::move(taken.problems);
        co_return moved;
    }

  private:
    provider_github::Working state_;
};

}  // namespace

// Gives each run its own mutable state, which is how the shared intake itself can stay const.
std::unique_ptr<engine::sources::Working> RepositoryIntake::start(const bj::value& stored) const {
    return std::make_unique<RepositoryWorking>(stored);
}

// Passes on the number the store reports as deleted; the deletion becomes final only with the
// caller's commit.
asio::awaitable<std::expected<std::uint64_t, IntakeError>> RepositoryIntake::forget(
    pg::Transaction& tx, engine::sources::SourceAccountId account) const {
    auto deleted = co_await store::forget(tx, account);
    if (!deleted) {
        co_return std::unexpected(database(std::move(deleted.error())));
    }
    co_return *deleted;
}

// One instance for the whole process, built at the first call; the language makes that
// initialisation happen once even with concurrent callers.
engine::sources::SharedIntake shared() {
    static const engine::sources::SharedIntake one = std::make_shared<const RepositoryIntake>();
    return one;
}

}  // namespace hub::work::projects::intake
