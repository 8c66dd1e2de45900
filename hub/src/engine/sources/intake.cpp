/*
 * Drives an intake's paging over a JSON slice and answers questions about the known sources and
 * intakes. `Intake::start` wraps what `begin` makes of the stored slice in a `JsonWorking`; its
 * `take` applies a reply inside the caller's transaction and advances the slice that
 * `next_request` reads. `Registry` keeps its lists constant behind a shared pointer, so copies
 * share them.
 */
#include "engine/sources/intake.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

namespace hub::engine::sources {

namespace {

class JsonWorking final : public Working {
  public:
    JsonWorking(const Intake* intake, boost::json::value slice)
        : intake_(intake), slice_(std::move(slice)) {}

    std::optional<Request> next_request() const override { return intake_->next_request(slice_); }

    boost::asio::awaitable<std::expected<Moved, IntakeError>> take(pg::Transaction& tx,
                                                                   const Reply& reply) override {
        const Page page{reply.request, slice_,     reply.account, reply.status,
                        reply.link,    reply.body, reply.at};
        auto taken = co_await intake_->take(tx, page);
        if (!taken) {
            // A failed page leaves `slice_` and `first_` as they were.
            co_return std::unexpected(std::move(taken.error()));
        }
        Moved moved;
        moved.inserted = taken->inserted;
        moved.changed = taken->changed;
        moved.unchanged = taken->unchanged;
        moved.removed = taken->removed;
        moved.problems = std::move(taken->problems);
        // Must be compared before the new slice is moved out of `taken` below.
        moved.moved = taken->slice != slice_;
        // The first page also stores what `begin` made of the stored slice.
        if (moved.moved || first_) {
            slice_ = std::move(taken->slice);
            // Added after `slice_` is updated, so the edit carries the whole new slice.
            moved.edits.push_back(
                boost::json::object{{"op", "replace"}, {"path", ""}, {"value", slice_}});
        }
        first_ = false;
        co_return moved;
    }

  private:
    // Not owned: the intake must outlive the `Working` made from it.
    const Intake* intake_;
    boost::json::value slice_;
    bool first_ = true;
};

}  // namespace

std::unique_ptr<Working> Intake::start(const boost::json::value& stored) const {
    return std::make_unique<JsonWorking>(this, begin(stored));
}

std::string display(const IntakeError& e) {
    if (const auto* refused = std::get_if<IntakeError::Refused>(&e.kind)) {
        return "the records were refused: " + refused->reason;
    }
    // Leaves the database's own error text out of the message.
    return "database error";
}

Registry::Registry(std::vector<Declaration> declarations, std::vector<SharedIntake> intakes)
    : lists_(std::make_shared<const Lists>(Lists{std::move(declarations), std::move(intakes)})) {}

// Null for an unknown key. The pointer stays valid while some copy of the registry lives.
const Declaration* Registry::declaration(std::string_view key) const {
    for (const auto& d : lists_->declarations) {
        if (d.key == key) {
            return &d;
        }
    }
    return nullptr;
}

// A source without intakes gives false, so its accounts count as paused.
bool Registry::consumer_on(std::string_view source, const extensions::OnSet& on) const {
    for (const auto& intake : lists_->intakes) {
        if (intake->source() == source && on.contains(intake->extension())) {
            return true;
        }
    }
    return false;
}

std::vector<extensions::Key> Registry::consumers(std::string_view source) const {
    std::vector<extensions::Key> out;
    for (const auto& intake : lists_->intakes) {
        // An extension with two intakes on the source is listed once, at its first position.
        if (intake->source() == source &&
            std::find(out.begin(), out.end(), intake->extension()) == out.end()) {
            out.push_back(intake->extension());
        }
    }
    return out;
}

// Unlike `consumers`, keeps each matching intake, even several of one extension.
std::vector<SharedIntake> Registry::intakes_of(std::string_view source) const {
    std::vector<SharedIntake> out;
    for (const auto& intake : lists_->intakes) {
        if (intake->source() == source) {
            out.push_back(intake);
        }
    }
    return out;
}

}  // namespace hub::engine::sources
