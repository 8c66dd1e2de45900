#pragma once

// The standing loaders the web interface area answers: each device's kept
// interfaces and the suggestions drawn from its HTTP checks.

#include <vector>

#include "fleet/devices/graphql/standing/device_loader.hpp"
#include "fleet/web_interfaces/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::devices::graphql::standing::interfaces {

namespace wi = ::hub::fleet::web_interfaces;

struct WebInterfacesOf : DeviceLoader<std::vector<wi::WebInterface>, wi::Error> {
    WebInterfacesOf(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

// Three statements a batch.
struct SuggestionsOf : DeviceLoader<std::vector<wi::Suggestion>, wi::Error> {
    SuggestionsOf(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

}  // namespace hub::fleet::devices::graphql::standing::interfaces
