#pragma once

// The served certificate: reading and checking the PEM pair, and the slot
// that every TLS handshake takes its certificate and key from. A reload swaps
// the slot's content; a handshake in progress keeps the pair it started with.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace hub::fleet::access::listen::certificate {

// The largest certificate or key file the hub reads.
inline constexpr std::size_t max_file_size = 1024 * 1024;

struct TlsFiles {
    std::string certificate;
    std::string key;
};

// Bytes that are overwritten with zeros when released.
class Wiped {
  public:
    Wiped() = default;
    explicit Wiped(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    Wiped(Wiped&&) noexcept = default;
    Wiped& operator=(Wiped&& other) noexcept;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped();

    const std::vector<unsigned char>& bytes() const { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
};

struct Pem {
    std::vector<unsigned char> certificate;
    Wiped key;
};

struct Fault {
    enum class Kind {
        CertificateFile,
        KeyFile,
        CertificateTooLarge,
        KeyTooLarge,
        NoCertificate,
        CertificatePem,
        CertificateInvalid,
        KeyPem,
        KeyUnsupported,
        KeyMismatch,
        Interrupted,
    };
    Kind kind;
    std::string io{};  // the I/O kind's description for the two file kinds
};

std::string to_string(const Fault& fault);
// The word the reloader logs for the fault's kind ("key_mismatch", ...).
std::string_view word(Fault::Kind kind);

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The chain (first the hub's own certificate) with the key that signs for it.
struct CertifiedKey {
    std::vector<std::unique_ptr<X509, X509Free>> chain;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

std::expected<Pem, Fault> read(const TlsFiles& files);
std::expected<std::shared_ptr<const CertifiedKey>, Fault> certified_key(const Pem& pem);
// The DER bytes of the first certificate block of the file.
std::expected<std::vector<unsigned char>, Fault> first_certificate(const std::string& path);
// read + certified_key, wiping what was read.
std::expected<std::shared_ptr<const CertifiedKey>, Fault> load(const TlsFiles& files);

// The served slot; shows no key material in any form.
class Current {
  public:
    explicit Current(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}
    void swap(std::shared_ptr<const CertifiedKey> key);
    std::shared_ptr<const CertifiedKey> get() const;

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const CertifiedKey> key_;
};

}  // namespace hub::fleet::access::listen::certificate
