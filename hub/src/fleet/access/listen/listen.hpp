#pragma once

// The hub's network entrance, assembled once at start: the listen address
// checked, the certificate loaded (with TLS), the TCP listener bound, the link
// socket added when configured, and the gate; then served until the stop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fleet/access/listen/certificate.hpp"
#include "fleet/access/listen/error.hpp"
#include "fleet/access/listen/link.hpp"
#include "fleet/access/listen/log.hpp"
#include "fleet/access/listen/reload.hpp"
#include "fleet/access/listen/serve.hpp"
#include "fleet/access/listen/tls.hpp"

namespace hub::fleet::access::listen {

using certificate::TlsFiles;

struct Listening {
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<tls::ServerSettings> tls;  // null: plain HTTP on loopback
    reload::Reloading reloading;               // running only with TLS

    std::expected<asio::ip::tcp::endpoint, boost::system::error_code> local_addr() const;
};

struct Entrance {
    Listening listening;
    std::shared_ptr<link::LinkSocket> link;  // null unless added
    Gate gate;

    // Returns the entrance holding `socket`; one it held already is closed.
    static Entrance with_link(Entrance entrance, link::LinkSocket socket);

    // Serves until `stop` completes; then drains for at most `drain` and
    // stops the certificate reloader. Consumes the entrance.
    asio::awaitable<void> serve_until(http::Respond router,
                                      std::function<asio::awaitable<void>()> stop,
                                      std::chrono::steady_clock::duration drain, LogSink log = {},
                                      ServingLimits limits = serving_limits,
                                      std::vector<asio::any_io_executor> lanes = {});
};

struct ListenSetup {
    reload::Now now;          // the shared clock
    reload::Workers workers;  // the blocking worker pool
    LogSink log;
};

asio::awaitable<std::expected<Listening, Error>> listen(asio::ip::tcp::endpoint address,
                                                        std::optional<TlsFiles> files,
                                                        ListenSetup setup);

}  // namespace hub::fleet::access::listen
