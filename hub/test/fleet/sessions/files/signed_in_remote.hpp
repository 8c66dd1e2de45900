#pragma once

// A files session's device side for tests: signed in as alice to an
// SshdHost with the password "correct horse", the SFTP session started.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fleet/sessions/files/device.hpp"
#include "fleet/ssh/observer.hpp"
#include "fleet/ssh/sign_in.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::sessions::files::test {

namespace asio = boost::asio;

inline trust::public_key::PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *trust::public_key::PublicKey::from_base64(
        line.substr(first, line.find(' ', first) - first));
}

// Inside a coroutine: the device side, or none when any step failed (the
// test has failed then). `link` keeps the connection.
inline asio::awaitable<std::shared_ptr<device::Remote>> open_remote(
    const pelko::testing::SshdHost& sshd, std::chrono::milliseconds limit,
    std::optional<ssh::link::SshLink>& link) {
    auto socket = co_await ssh::connect(sshd.address(), 22, {});
    EXPECT_TRUE(socket.has_value());
    if (!socket) {
        co_return nullptr;
    }
    auto [watcher, report] =
        ssh::observer::Observer::expecting(key_in(sshd.host_key_line("ecdsa")));
    auto opened = co_await ssh::Connection::open(std::move(*socket), ssh::link::connect::config(),
                                                 std::move(watcher));
    EXPECT_TRUE(opened.has_value());
    if (!opened) {
        co_return nullptr;
    }
    const credentials::ssh::SshSecret secret(
        credentials::ssh::Password{credentials::secret::Secret("correct horse")});
    const std::string user = "alice";
    auto signed_in = co_await ssh::sign_in::authenticate(*opened, user, secret);
    EXPECT_TRUE(signed_in.has_value());
    if (!signed_in) {
        co_return nullptr;
    }
    link.emplace(std::move(*opened));
    const std::chrono::milliseconds opening = std::chrono::seconds(10);
    auto stream = co_await link->sftp(opening);
    EXPECT_TRUE(stream.has_value());
    if (!stream) {
        co_return nullptr;
    }
    auto remote = co_await device::start(std::move(*stream), limit);
    EXPECT_TRUE(remote.has_value());
    co_return remote ? *remote : nullptr;
}

}  // namespace hub::fleet::sessions::files::test
