#pragma once

// The source accounts engine's handle and errors: `Reach`, which serving
// builds once and hands to every resolver; `Scheduling`, the context of
// background work (the scheduler, first runs, manual runs); and `Error`,
// with its mapping onto the API's error shape.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "clock.hpp"
#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/acquisition/transport.hpp"
#include "engine/sources/feed.hpp"
#include "engine/sources/intake.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/targets/targets.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace hub::engine::sources {

struct Error {
    struct Database {
        pg::Error error;
    };
    struct Credentials {
        fleet::credentials::Error error;
    };
    struct Extensions {
        pg::Error error;
    };
    struct Intake {
        IntakeError error;
    };
    struct NotFound {};
    struct Paused {};
    struct NoConsumer {};
    struct UnknownSource {};
    struct Label {};
    struct Key {
        acquisition::KeyRefusal refusal;
    };
    struct KeyRefused {};
    struct Unreachable {};

    std::variant<Database, Credentials, Extensions, Intake, NotFound, Paused, NoConsumer,
                 UnknownSource, Label, Key, KeyRefused, Unreachable>
        kind;

    static Error database(pg::Error e) { return Error{Database{std::move(e)}}; }
};

// "database error", "no source account has this ID", ...
std::string display(const Error& e);
// The carried error's text for the variants that carry one, else empty.
std::string cause_text(const Error& e);
inline std::string describe(const Error& e) {
    return display(e);
}

api_errors::ApiError into_graphql(const Error& e);

// The engine's handle; copies share everything.
struct Reach {
    acquisition::Transport transport;
    Registry registry;
    Feed feed;
    // The one GitHub connect attempt: its watch asks GitHub every 5 s, and
    // a return route waits at most 20 s for a finish to end it.
    registration::Attempts attempts =
        registration::Attempts::make(std::chrono::seconds(5), std::chrono::seconds(20));

    static Reach make(Registry registry, acquisition::Transport transport);
};

// What background work carries; copies share everything.
struct Scheduling {
    // Where detached runs are started.
    boost::asio::any_io_executor executor;
    std::shared_ptr<const fleet::credentials::vault::Vault> vault;
    acquisition::Transport transport;
    pg::Pool pool;
    fleet::events::Bus bus;
    clock::SharedClock clock;
    Registry registry;
    Feed feed;

    static Scheduling make(boost::asio::any_io_executor executor, pg::Pool pool,
                           fleet::events::Bus bus, clock::SharedClock clock,
                           std::shared_ptr<const fleet::credentials::vault::Vault> vault,
                           const Reach& reach);
};

// Serving's setup of the engine: the declarations, the transport to their
// API origins under the hub's address policy, and the registry of intakes.
std::expected<Reach, acquisition::transport::BuildFailed> setup(
    std::vector<Declaration> declarations, std::vector<SharedIntake> intakes,
    fleet::targets::AddressPolicy policy, acquisition::transport::Settings settings = {});

}  // namespace hub::engine::sources
