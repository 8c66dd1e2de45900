/*
 * Turns the engine's errors into text and API errors, and builds the handles that serving and
 * background work carry. An Error goes out in two layers: display gives a fixed sentence for its
 * kind, cause_text the detail of the error it carries, if any. into_graphql gives some kinds a
 * coded or field error of their own and wraps the rest in an EngineFault that keeps both layers.
 * setup puts the transport and the registry into a Reach, from which Scheduling::make takes its
 * shared parts.
 */
#include "engine/sources/sources.hpp"

#include <fmt/format.h>

namespace hub::engine::sources {

namespace {

// Merges lambdas into one visitor with a call operator from each. As display passes no catch-all,
// std::visit stops compiling when Error gains a kind that has no sentence there.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string display(const Error& e) {
    return std::visit(
        Overload{
            [](const Error::Database&) -> std::string { return "database error"; },
            [](const Error::Credentials&) -> std::string { return "the credential store failed"; },
            [](const Error::Extensions&) -> std::string {
                return "the extension switches could not be read";
            },
            [](const Error::Intake&) -> std::string { return "the records could not be deleted"; },
            [](const Error::NotFound&) -> std::string { return "no source account has this ID"; },
            [](const Error::Paused&) -> std::string { return "the account is paused"; },
            [](const Error::NoConsumer&) -> std::string {
                return "no extension that uses this source is on";
            },
            [](const Error::UnknownSource&) -> std::string {
                return "the hub does not know this source";
            },
            [](const Error::Label&) -> std::string {
                return "the label must be 1 to 64 characters";
            },
            [](const Error::Key& k) -> std::string {
                return std::string(acquisition::display(k.refusal));
            },
            [](const Error::KeyRefused&) -> std::string { return "the source refused the key"; },
            [](const Error::Unreachable&) -> std::string {
                return "the source could not be reached";
            },
        },
        e.kind);
}

std::string cause_text(const Error& e) {
    if (const auto* d = std::get_if<Error::Database>(&e.kind)) {
        return pg::describe(d->error);
    }
    if (const auto* c = std::get_if<Error::Credentials>(&e.kind)) {
        return fleet::credentials::display(c->error);
    }
    if (const auto* x = std::get_if<Error::Extensions>(&e.kind)) {
        return pg::describe(x->error);
    }
    if (const auto* i = std::get_if<Error::Intake>(&e.kind)) {
        return sources::display(i->error);
    }
    return {};
}

namespace {

// The engine error behind an internal API error, with its cause below it.
class EngineFault final : public api_errors::Fault {
  public:
    // The cause is rendered once, here. With no text to show, cause_ stays null and cause() gives
    // a null pointer, so a fault made from UnknownSource has no second layer.
    explicit EngineFault(Error e) : error_(std::move(e)) {
        if (auto c = cause_text(error_); !c.empty()) {
            cause_ = std::make_shared<api_errors::detail::Wrapped<std::string>>(std::move(c));
        }
    }
    // Qualified because the member display hides the namespace's function inside this class.
    std::string display() const override { return sources::display(error_); }
    const api_errors::Fault* cause() const override { return cause_.get(); }

  private:
    Error error_;
    std::shared_ptr<const api_errors::Fault> cause_;
};

// Picks the input field a key refusal is shown at; whatever isn't about the two IDs, a later
// enumerator included, lands on privateKey.
std::string_view key_field(acquisition::KeyRefusal r) {
    switch (r) {
        case acquisition::KeyRefusal::AppId:
            return "appId";
        case acquisition::KeyRefusal::InstallationId:
            return "installationId";
        default:
            return "privateKey";
    }
}

}  // namespace

// The kinds are tested one by one, so the compiler won't point out a missing one: a kind without a
// branch, such as UnknownSource or Database, falls through to the internal error at the end.
api_errors::ApiError into_graphql(const Error& e) {
    using api_errors::ErrorCode;
    using api_errors::FieldError;
    if (std::holds_alternative<Error::NotFound>(e.kind)) {
        return api_errors::coded("No source account has this ID.", ErrorCode::NotFound);
    }
    if (std::holds_alternative<Error::Paused>(e.kind)) {
        return api_errors::coded("The account is paused. Resume it first.", ErrorCode::Conflict);
    }
    if (std::holds_alternative<Error::NoConsumer>(e.kind)) {
        return api_errors::coded(
            "No extension that uses this source is on. Set one on in Settings.",
            ErrorCode::Conflict);
    }
    if (std::holds_alternative<Error::Unreachable>(e.kind)) {
        return api_errors::coded("The source cannot be reached. Try again later.",
                                 ErrorCode::Unavailable);
    }
    if (std::holds_alternative<Error::Label>(e.kind)) {
        return api_errors::invalid(
            {FieldError::make("label", "Give the account a label of 1 to 64 characters.")});
    }
    if (const auto* k = std::get_if<Error::Key>(&e.kind)) {
        return api_errors::invalid(
            {FieldError::make(key_field(k->refusal), acquisition::display(k->refusal))});
    }
    if (std::holds_alternative<Error::KeyRefused>(e.kind)) {
        return api_errors::invalid({FieldError::make(
            "privateKey", "The source refused this key for this App and installation.")});
    }
    return api_errors::internal(EngineFault(e));
}

// The braces fill the fields in declared order, transport first; attempts isn't listed and keeps
// its default from the struct. Each call makes a new Feed, so two Reach values share one only when
// one is a copy of the other.
Reach Reach::make(Registry registry, acquisition::Transport transport) {
    return Reach{std::move(transport), std::move(registry), Feed::make()};
}

// Copies the transport, registry and feed out of reach, so background work and the resolvers share
// them. The initialisers follow the field order of Scheduling, not the parameter order.
Scheduling Scheduling::make(boost::asio::any_io_executor executor, pg::Pool pool,
                            fleet::events::Bus bus, clock::SharedClock clock,
                            std::shared_ptr<const fleet::credentials::vault::Vault> vault,
                            const Reach& reach) {
    return Scheduling{std::move(executor), std::move(vault), reach.transport, std::move(pool),
                      std::move(bus),      std::move(clock), reach.registry,  reach.feed};
}

std::expected<Reach, acquisition::transport::BuildFailed> setup(
    std::vector<Declaration> declarations, std::vector<SharedIntake> intakes,
    fleet::targets::AddressPolicy policy, acquisition::transport::Settings settings) {
    // Copied out while the declarations are still whole, since they are moved into the registry
    // below.
    std::vector<std::string> origins;
    for (const auto& d : declarations) {
        origins.push_back(d.api_origin);
    }
    auto transport = acquisition::Transport::make(origins, std::move(policy), std::move(settings));
    if (!transport) {
        return std::unexpected(transport.error());
    }
    return Reach::make(Registry(std::move(declarations), std::move(intakes)),
                       std::move(*transport));
}

}  // namespace hub::engine::sources
