#pragma once

// Minisign key pairs made for tests: an encrypted secret key at a low
// scrypt cost (N = 2^10) so that opening it takes milliseconds, written to
// files as the hub's settings name them.

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "updater_signature/bytes.hpp"

namespace hub::test_support {

struct TestKeyPair {
    std::string public_file;  // two lines, as PELKO_UPDATER_PUBLIC_KEY holds it
    std::string secret_file;
};

inline TestKeyPair make_updater_key(const std::string& password) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    std::vector<std::uint8_t> p(158, 0);
    p[0] = 'E';
    p[1] = 'd';
    p[2] = 'S';
    p[3] = 'c';
    p[4] = 'B';
    p[5] = '2';
    randombytes_buf(p.data() + 6, 32);
    p[38 + 1] = 0x80;  // ops 32768
    p[46 + 2] = 0x10;  // mem 1 MiB: N = 2^10
    randombytes_buf(p.data() + 54, 8);
    std::memcpy(p.data() + 62, sk.data(), 32);
    std::memcpy(p.data() + 94, pk.data(), 32);
    std::array<std::uint8_t, 74> sum_in{'E', 'd'};
    std::memcpy(sum_in.data() + 2, p.data() + 54, 72);
    crypto_generichash(p.data() + 126, 32, sum_in.data(), sum_in.size(), nullptr, 0);
    std::vector<std::uint8_t> pub{'E', 'd'};
    pub.insert(pub.end(), p.begin() + 54, p.begin() + 62);
    pub.insert(pub.end(), pk.begin(), pk.end());
    std::array<std::uint8_t, 104> stream{};
    const std::uint8_t nothing = 0;
    const int derived = crypto_pwhash_scryptsalsa208sha256_ll(
        password.empty() ? &nothing : reinterpret_cast<const std::uint8_t*>(password.data()),
        password.size(), p.data() + 6, 32, 1024, 8, 1, stream.data(), stream.size());
    if (derived != 0) {
        return {};
    }
    for (std::size_t i = 0; i < stream.size(); ++i) {
        p[54 + i] ^= stream[i];
    }
    namespace base64 = updater_signature::base64;
    return {"untrusted comment: minisign public key\n" + base64::encode(pub) + "\n",
            "untrusted comment: minisign encrypted secret key\n" + base64::encode(p) + "\n"};
}

// The updater settings of `settings` pointed at a new key pair in `dir`,
// with the password file beside it.
inline TestKeyPair use_updater_key(config::ReleaseSettings& settings,
                                   const std::filesystem::path& dir,
                                   const std::string& password = "test password") {
    TestKeyPair pair = make_updater_key(password);
    std::ofstream(dir / "updater_key", std::ios::binary) << pair.secret_file;
    std::ofstream(dir / "updater_key_password", std::ios::binary) << password << "\n";
    settings.updater_public_key = pair.public_file;
    settings.updater_key_file = dir / "updater_key";
    settings.updater_key_password_file = dir / "updater_key_password";
    return pair;
}

}  // namespace hub::test_support
