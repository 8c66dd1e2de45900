#pragma once

// The starts of a download and of an upload on the device: the device's
// transfer switches are read afresh for each, so a change made during a
// files session counts from its next request.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "fleet/devices/model.hpp"
#include "fleet/sessions/files/device.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::files::requests {

// The device's switches; DENIED when the device is gone, a broken settings
// read for any other failure.
asio::awaitable<device::Result<devices::TransferPolicy>> flags(pg::Pool pool,
                                                               devices::DeviceId device);

// DOWNLOAD_OFF before anything is asked of the device; then the file opened
// for reading with its size.
asio::awaitable<device::Result<device::Download>> readable(std::string path, pg::Pool pool,
                                                           devices::DeviceId id,
                                                           std::shared_ptr<device::Remote> remote);

// UPLOAD_OFF before anything is asked of the device; then the new file
// created exclusively.
asio::awaitable<device::Result<sftp::Handle>> created(std::string path, pg::Pool pool,
                                                      devices::DeviceId id,
                                                      std::shared_ptr<device::Remote> remote);

}  // namespace hub::fleet::sessions::files::requests
