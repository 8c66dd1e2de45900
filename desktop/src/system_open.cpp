// The system browser through xdg-open, with the address read as browsers read it.

#include "system_open.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "paths.hpp"
#include "process_log.hpp"
#include "runners.hpp"
#include "runtime/blocking.hpp"
#include "url/url.hpp"

namespace pelko_desktop::system_open {
namespace {

constexpr std::size_t longest_address = 8192;
constexpr auto opener_limit = std::chrono::seconds(3);

}  // namespace

std::expected<std::string, std::string_view> browser_address(std::string_view text) {
    if (text.size() > longest_address) {
        return std::unexpected("url");
    }
    auto parsed = url::parse(text);
    if (!parsed) {
        return std::unexpected("url");
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected("scheme");
    }
    if (!parsed->username.empty() || !parsed->password.empty()) {
        return std::unexpected("userinfo");
    }
    if (!parsed->host || parsed->hostname().empty()) {
        return std::unexpected("host");
    }
    return parsed->href();
}

std::expected<void, std::string_view> open_in_browser(std::string_view text) {
    auto address = browser_address(text);
    std::string_view failure;
    if (!address) {
        failure = address.error();
    } else {
        os_program::Run r{paths::opener, {*address}, opener_limit, os_program::AtLimit::Leave};
        auto outcome = os_program::run(r);
        if (!outcome && outcome.error() != os_program::Failure::TimedOut) {
            failure = outcome.error() == os_program::Failure::Missing ? "unavailable" : "failed";
        }
    }
    if (!failure.empty()) {
        process_log::warn("pelko_desktop::system_browser",
                          fmt::format("the system browser did not open: {}", failure));
        return std::unexpected(failure);
    }
    return {};
}

void open_in_browser_later(std::string address) {
    boost::asio::post(runtime::blocking_pool().executor(),
                      [address = std::move(address)] { (void)open_in_browser(address); });
}

std::string_view sharing_settings_code() {
    process_log::warn("pelko_desktop::system_settings",
                      "the Sharing settings did not open: unavailable");
    return "unavailable";
}

std::string_view sharing_settings_message(std::string_view code) {
    return code == "unavailable" ? "these settings cannot be opened on this system"
                                 : "the settings did not open";
}

}  // namespace pelko_desktop::system_open
