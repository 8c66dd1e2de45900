#include "fleet/devices/graphql/standing/interfaces.hpp"

#include <utility>

#include "fleet/web_interfaces/web_interfaces.hpp"

namespace hub::fleet::devices::graphql::standing::interfaces {

WebInterfacesOf::WebInterfacesOf(pg::Pool pool, ::graphql::LoaderOptions options)
    : DeviceLoader(
          [pool](std::vector<ids::DeviceId> ids) { return wi::for_devices(pool, std::move(ids)); },
          options) {}

SuggestionsOf::SuggestionsOf(pg::Pool pool, ::graphql::LoaderOptions options)
    : DeviceLoader(
          [pool](std::vector<ids::DeviceId> ids) { return wi::suggestions(pool, std::move(ids)); },
          options) {}

}  // namespace hub::fleet::devices::graphql::standing::interfaces
