/*
 * Runs the health probe against the configured listen address and turns a failed probe into an
 * Unhealthy start error that carries its reason.
 */
#include "serve/health.hpp"

#include "fleet/access/listen/health.hpp"
#include "runtime/blocking.hpp"
#include "serve/serve.hpp"

namespace hub::serve {

boost::asio::awaitable<std::expected<void, StartError>> health(
    std::shared_ptr<const config::Config> config) {
    namespace listen = fleet::access::listen;
    // Stays empty when the configuration yields no TLS pair; the probe is then given the address
    // alone.
    std::optional<listen::certificate::TlsFiles> files;
    if (auto pair = tls_files(*config)) {
        files = listen::certificate::TlsFiles{pair->certificate, pair->key};
    }
    auto answered = co_await listen::health::check_health(
        config->listen, files, runtime::blocking_pool(runtime::Work::Files).executor());
    if (!answered) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::Unhealthy,
                                             .shown = listen::health::to_string(answered.error())});
    }
    co_return std::expected<void, StartError>{};
}

}  // namespace hub::serve
