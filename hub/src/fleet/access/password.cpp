#include "fleet/access/password.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"

namespace hub::fleet::access {

namespace password {

const std::string_view dummy_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$t9jGX+HVbXFPTph/3hyVYw$riQ/"
    "jZEQmBBdEd16A51qPcJP4Q060R+94UamYivFedA";

std::string_view to_string(HashError) {
    return "the password hash cannot be used";
}

std::expected<std::string, HashError> hash(std::string_view password,
                                           std::span<const std::uint8_t, salt_bytes> salt) {
    std::array<char, 128> encoded{};
    const int done =
        argon2id_hash_encoded(passes, memory_kib, lanes, password.data(), password.size(),
                              salt.data(), salt.size(), hash_bytes, encoded.data(), encoded.size());
    if (done != ARGON2_OK) {
        return std::unexpected(HashError{});
    }
    return std::string(encoded.data());
}

namespace {
std::atomic<std::uint64_t> verified{0};
}  // namespace

std::uint64_t verifications() {
    return verified.load();
}

std::expected<bool, HashError> verify(std::string_view password, std::string_view phc) {
    verified.fetch_add(1);
    const std::string stored(phc);  // the verifier wants a terminated string
    const int done = argon2_verify(stored.c_str(), password.data(), password.size(), Argon2_id);
    if (done == ARGON2_OK) {
        return true;
    }
    if (done == ARGON2_VERIFY_MISMATCH) {
        return false;
    }
    return std::unexpected(HashError{});
}

}  // namespace password

namespace {

// The process-wide verification limit. The permit is waited for without a
// thread (a sign-in whose client went away leaves its place in line), then
// moves into the blocking job and belongs to it, so a sign-in abandoned by
// its client frees its permit only once the computation it started has
// ended. There are as many permits as the passwords' own workers, which no
// other blocking work takes: a permitted verification starts at once, however
// stalled the files or the resolver are.
const runtime::Semaphore& hashing() {
    static const runtime::Semaphore permits(runtime::password_threads);
    return permits;
}

}  // namespace

asio::awaitable<std::expected<std::string, error::Error>> hash_password(Password password) {
    auto salt = login::random(password::salt_bytes);
    if (!salt) {
        password.wipe();
        co_return std::unexpected(std::move(salt.error()));
    }
    auto job = [password = std::move(password), salt = std::move(*salt)]() mutable {
        std::array<std::uint8_t, password::salt_bytes> bytes{};
        std::memcpy(bytes.data(), salt.bytes().data(), bytes.size());
        auto made = password::hash(password.text(), bytes);
        password.wipe();
        std::memset(bytes.data(), 0, bytes.size());
        return made;
    };
    // The job cannot throw: the hashing library reports failures as codes.
    std::expected<std::string, password::HashError> made =
        co_await runtime::blocking(std::move(job));
    if (!made) {
        co_return std::unexpected(error::Error::internal(
            error::Kind::Hash, std::string(password::to_string(made.error()))));
    }
    co_return std::move(*made);
}

namespace login {

std::expected<credentials::secret::Secret, error::Error> random(std::size_t count) {
    std::vector<std::uint8_t> buffer(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = getrandom(buffer.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            credentials::secret::wipe_buffer(buffer);
            return std::unexpected(
                error::Error::internal(error::Kind::Random, std::string(std::strerror(code))));
        }
        filled += static_cast<std::size_t>(got);
    }
    return credentials::secret::Secret::adopt(std::move(buffer));
}

asio::awaitable<std::expected<bool, error::Error>> password_matches(
    Password password, std::optional<std::string> stored) {
    std::string against = stored ? std::move(*stored) : std::string(password::dummy_hash);
    // Cancelled (its connection gave way), the wait ends here, with the
    // password wiped as its holder goes.
    auto permitted = hashing().acquire();
    runtime::Permit permit = co_await std::move(permitted);
    auto job = [password = std::move(password), against = std::move(against),
                permit = std::move(permit)]() mutable {
        std::expected<bool, password::HashError> result;
        if (password.size() > password::max_password_bytes) {
            // Spend the same computation; the answer is no whatever it says.
            result = password::verify("", against);
            if (result) {
                result = false;
            }
        } else {
            result = password::verify(password.text(), against);
        }
        password.wipe();
        // Given back as the computation ends, not when the sign-in goes on.
        runtime::Permit spent = std::move(permit);
        return result;
    };
    std::expected<bool, password::HashError> result = co_await runtime::blocking(
        runtime::blocking_pool(runtime::Work::Passwords), std::move(job));
    if (!result) {
        co_return std::unexpected(error::Error::internal(
            error::Kind::Hash, std::string(password::to_string(result.error()))));
    }
    co_return *result;
}

}  // namespace login
}  // namespace hub::fleet::access
