/*
 * Builds the listening side and then runs it. listen checks the address, loads the certificate if
 * files are given, binds, and starts the reloader last; the resulting Listening goes into an
 * Entrance, to which with_link may add a link socket. serve_until then takes the entrance apart,
 * passes its pieces to serve::run and stops the reloader once that returns.
 */
#include "fleet/access/listen/listen.hpp"

#include <boost/asio/this_coro.hpp>

#include "fleet/access/listen/bind.hpp"

namespace hub::fleet::access::listen {

// Asks the socket itself, so after binding to port 0 it gives the port the system picked. The
// acceptor must be set, as it is in what listen returns.
std::expected<asio::ip::tcp::endpoint, boost::system::error_code> Listening::local_addr() const {
    boost::system::error_code ec;
    auto endpoint = acceptor->local_endpoint(ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return endpoint;
}

Entrance Entrance::with_link(Entrance entrance, link::LinkSocket socket) {
    if (entrance.link) {
        // Closed explicitly, because other owners of the shared pointer could otherwise keep the
        // old socket open.
        entrance.link->close();
    }
    entrance.link = std::make_shared<link::LinkSocket>(std::move(socket));
    return entrance;
}

asio::awaitable<void> Entrance::serve_until(http::Respond router,
                                            std::function<asio::awaitable<void>()> stop,
                                            std::chrono::steady_clock::duration drain, LogSink log,
                                            ServingLimits limits,
                                            std::vector<asio::any_io_executor> lanes) {
    // Moves the whole entrance into the coroutine's frame, so it lives as long as the serving
    // does. The body starts only when the coroutine is awaited, so the entrance object must still
    // exist at that point.
    auto self = std::move(*this);
    auto serving = serve::Serving::make(std::move(router), std::move(self.gate), self.listening.tls,
                                        limits, std::move(log), std::move(lanes));
    // Named, not a temporary of the co_await expression: GCC 12 would destroy
    // such a temporary twice.
    serve::Ways ways{self.listening.acceptor, self.link};
    co_await serve::run(serving, ways, std::move(stop), drain);
    // The certificate stays current while requests drain; only now the
    // reloader goes.
    self.listening.reloading = reload::Reloading();
}

asio::awaitable<std::expected<Listening, Error>> listen(asio::ip::tcp::endpoint address,
                                                        std::optional<TlsFiles> files,
                                                        ListenSetup setup) {
    // Checked before any file or socket is touched, so a refused address has no side effects.
    if (auto checked = bind::check_bind(address.address(), files.has_value()); !checked) {
        co_return std::unexpected(checked.error());
    }
    const auto executor = co_await asio::this_coro::executor;
    Listening listening;
    std::optional<reload::Stamps> first_stamps;
    if (files) {
        auto certificate_error = [](const certificate::Fault& f) {
            return Error{.kind = Error::Kind::Certificate, .detail = certificate::to_string(f)};
        };
        const TlsFiles pair = *files;
        // The lambdas handed to the workers hold their own copy of the paths and do not refer to
        // this coroutine's frame.
        const std::function<std::expected<reload::Stamps, certificate::Fault>()> take = [pair] {
            return reload::stamps(pair);
        };
        // Stamps are taken before the key is loaded. If the files are replaced in between, an
        // older stamp sits beside the newer key; the other order could pair a new stamp with an
        // old key.
        auto stamps = co_await reload::blocking<reload::Stamps>(setup.workers, take);
        if (!stamps) {
            co_return std::unexpected(certificate_error(stamps.error()));
        }
        const std::function<
            std::expected<std::shared_ptr<const certificate::CertifiedKey>, certificate::Fault>()>
            load = [pair] { return certificate::load(pair); };
        auto key = co_await reload::blocking<std::shared_ptr<const certificate::CertifiedKey>>(
            setup.workers, load);
        if (!key) {
            co_return std::unexpected(certificate_error(key.error()));
        }
        auto current = std::make_shared<certificate::Current>(std::move(*key));
        auto settings = tls::server_config(current);
        if (!settings) {
            co_return std::unexpected(Error{.kind = Error::Kind::TlsRefused});
        }
        listening.tls = std::move(*settings);
        first_stamps = *stamps;
    }
    // Bound only after the certificate has loaded, so a bad certificate fails the start without
    // the port ever being taken.
    auto acceptor = bind::bind(executor, address);
    if (!acceptor) {
        co_return std::unexpected(acceptor.error());
    }
    listening.acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acceptor));
    // Started last, when nothing can return an error any more, so a failed start leaves no
    // reloader running. first_stamps and listening.tls were both set in the earlier branch on
    // `files`.
    if (files) {
        listening.reloading = reload::spawn(executor, reload::Reload(*first_stamps, setup.now()),
                                            reload::Served{*files, listening.tls->current},
                                            setup.now, setup.workers, setup.log);
    }
    co_return listening;
}

}  // namespace hub::fleet::access::listen
