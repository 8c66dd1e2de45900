/*
 * Reads the device's settings from the store at each transfer start, and goes on to the SFTP
 * session only when the switch for that direction is on. The two starts share flags and pass its
 * error on unchanged.
 */
#include "fleet/sessions/files/requests.hpp"

#include "fleet/devices/store.hpp"

namespace hub::fleet::sessions::files::requests {

asio::awaitable<device::Result<devices::TransferPolicy>> flags(pg::Pool pool,
                                                               devices::DeviceId id) {
    auto found = co_await devices::get(std::move(pool), id);
    if (!found) {
        // Only a missing device counts as a refusal; any other store error is reported as broken
        // settings, so a database failure never reads as a denial.
        if (found.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(Refusal::Denied);
        }
        co_return std::unexpected(device::Broken::Settings);
    }
    co_return found->remote.transfer;
}

asio::awaitable<device::Result<device::Download>> readable(std::string path, pg::Pool pool,
                                                           devices::DeviceId id,
                                                           std::shared_ptr<device::Remote> remote) {
    auto switches = co_await flags(std::move(pool), id);
    if (!switches) {
        co_return std::unexpected(switches.error());
    }
    // Each direction looks at its own switch: with download on and upload off, this goes on to
    // open the file while created answers UploadOff.
    if (!switches->download) {
        co_return std::unexpected(Refusal::DownloadOff);
    }
    co_return co_await remote->open_download(std::move(path));
}

asio::awaitable<device::Result<sftp::Handle>> created(std::string path, pg::Pool pool,
                                                      devices::DeviceId id,
                                                      std::shared_ptr<device::Remote> remote) {
    auto switches = co_await flags(std::move(pool), id);
    if (!switches) {
        co_return std::unexpected(switches.error());
    }
    // Creating makes a file on the device, so the switch has to be checked first or a refused
    // upload would leave one behind.
    if (!switches->upload) {
        co_return std::unexpected(Refusal::UploadOff);
    }
    co_return co_await remote->create(std::move(path));
}

}  // namespace hub::fleet::sessions::files::requests
