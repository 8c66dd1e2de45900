/*
 * Reads the gateway's secret through one descriptor: the checks run on the opened file, not on its
 * path, so they concern the very file that is read.
 */
#include "fleet/sessions/tunnel/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace hub::fleet::sessions::tunnel {

std::expected<credentials::secret::Secret, std::string> read_gateway_secret(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, as close may change errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kGatewaySecretBytes)) {
        ::close(fd);
        return std::unexpected(std::string("the file must hold exactly 32 bytes"));
    }
    // Tests the group and other bits: 0640 leaves 040 and is refused, 0600 and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        return std::unexpected(
            std::string("the file must not be open to its group or others (mode 0600)"));
    }
    std::vector<std::uint8_t> bytes(kGatewaySecretBytes);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A file that shrank after the size check gives 0 with no errno, hence EIO.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            // Part of the secret may already be in the buffer.
            credentials::secret::wipe_buffer(bytes);
            return std::unexpected(std::string(std::strerror(err)));
        }
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return credentials::secret::Secret::adopt(std::move(bytes));
}

}  // namespace hub::fleet::sessions::tunnel
