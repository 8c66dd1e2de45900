// A new vault key from the system's random source.

#include "vault_key.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "hub_folder.hpp"

namespace pelko::local_hub {

// Creates two kinds of secret file from 32 fresh random bytes each. Both functions refuse a file
// already present, and wipe their buffer once write_private has returned.
Result<void> make_vault_key(const std::filesystem::path& file) {
    if (present(file)) {
        return fail("the vault key " + file.string() + " exists already");
    }
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) {
        return fail("the system gave no random numbers");
    }
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 4 * (34 / 3) + 1 = 45.
    std::string text(4 * ((sizeof key + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    // n is 44, as it leaves out the NUL, which would otherwise stand before the newline.
    text.resize(static_cast<std::size_t>(n));
    text += '\n';
    auto written = write_private(file, text);
    wipe(text);
    return written;
}

Result<void> make_gateway_secret(const std::filesystem::path& file) {
    if (present(file)) {
        return fail("the gateway secret " + file.string() + " exists already");
    }
    std::string secret(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                   static_cast<int>(secret.size())) != 1) {
        return fail("the system gave no random numbers");
    }
    // The result is held so that the wipe also follows a failed write.
    auto written = write_private(file, secret);
    wipe(secret);
    return written;
}

}  // namespace pelko::local_hub
