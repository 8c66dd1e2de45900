/*
 * Connects a GuacClient to a session over loopback, with the session's coroutine running on the
 * runtime's threads and its outcome coming back through a promise. The constructor sets up both
 * ends before it starts the coroutine; the destructor takes them down in the opposite order.
 */
#include "support/in_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "session/serve.hpp"

namespace gateway::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

InProcessSession::InProcessSession(session::Settings settings, std::string connection_id)
    : runtime_(std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2, 0})) {
    settings.loopback_devices = true;
    auto strand = asio::make_strand(runtime_->context());
    tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The connect completes against the listening socket's backlog, so this one thread can connect
    // first and accept afterwards.
    client_ = std::make_unique<GuacClient>("127.0.0.1", acceptor.local_endpoint().port());
    tcp::socket accepted(strand);
    acceptor.accept(accepted);
    accepted.set_option(tcp::no_delay(true));
    // Shared with the completion handler, as the session outlives this constructor.
    auto promise = std::make_shared<std::promise<session::Ended>>();
    result_ = promise->get_future();
    asio::co_spawn(strand, session::serve(std::move(accepted), std::move(connection_id), settings),
                   [promise](std::exception_ptr e, session::Ended end) {
                       if (e) {
                           promise->set_exception(e);
                       } else {
                           promise->set_value(end);
                       }
                   });
}

InProcessSession::~InProcessSession() {
    // Closing the hub's end comes first so that the session sees its peer go; the runtime has to
    // stay until the session has had time to finish.
    client_.reset();
    if (result_.valid()) {
        result_.wait_for(std::chrono::seconds(20));
    }
    runtime_.reset();
}

std::optional<session::Ended> InProcessSession::ended(std::chrono::milliseconds limit) {
    // `get` empties the future, so the result is kept in `ended_` for later calls. It also
    // rethrows an exception that left the session.
    if (!ended_ && result_.valid() && result_.wait_for(limit) == std::future_status::ready) {
        ended_ = result_.get();
    }
    return ended_;
}

}  // namespace gateway::testing
