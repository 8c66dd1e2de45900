#pragma once

// The audit entries of web interface changes. Each is filed under the
// interface's device; an address is recorded only as its origin, never its
// path or query.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "fleet/devices/model.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/web_interfaces/model.hpp"
#include "fleet/web_interfaces/web_interfaces.hpp"

namespace hub::fleet::web_interfaces::graphql::trail {

// `interfaceId`, `origin`, `label` and `openIn`.
boost::json::object fields(const WebInterface& interface);

// "https://router.example" for HTTPS://Router.Example:443/admin?x; empty for
// a text that is no URL.
std::string origin(std::string_view address);

// "Web interface {label} added."
events::TrailEntry added(const WebInterface& interface, const devices::Device& device);
// "Web interface {label} updated.", with `pinDropped`, `previousOrigin` and
// `previousLabel` where they apply.
events::TrailEntry updated(const Updated& change, const devices::Device& device);
// "Web interface deleted.", with the interface's id alone.
events::TrailEntry deleted(WebInterfaceId id, const devices::Device& device);
// "Web interface {label} accepted from a check."
events::TrailEntry suggestion_accepted(const WebInterface& interface, const devices::Device& device,
                                       CheckId check, bool created);
// "Certificate of web interface {label} accepted."
events::TrailEntry certificate_accepted(const WebInterface& interface,
                                        const devices::Device& device);
// "Web interface suggestion dismissed."
events::TrailEntry suggestion_dismissed(CheckId check, const devices::Device& device);

}  // namespace hub::fleet::web_interfaces::graphql::trail
