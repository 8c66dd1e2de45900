#include "fleet/sessions/connection_test/vnc.hpp"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hub::fleet::sessions::connection_test::vnc {

namespace {

bool digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_banner(std::string_view b) {
    return b.size() == kBannerSize && b.substr(0, 4) == "RFB " && digits(b.substr(4, 3)) &&
           b[7] == '.' && digits(b.substr(8, 3)) && b[11] == '\n';
}

asio::awaitable<std::expected<VncServer, Failure>> read_banner(Target target) {
    auto socket = co_await reach::reach(std::move(target));
    if (!socket) {
        co_return std::unexpected(socket.error());
    }
    std::array<char, kBannerSize> banner{};
    boost::system::error_code ec;
    co_await asio::async_read(*socket, asio::buffer(banner),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !is_banner(std::string_view(banner.data(), banner.size()))) {
        co_return std::unexpected(Failure::WrongService);
    }
    co_return VncServer{};
}

}  // namespace hub::fleet::sessions::connection_test::vnc
