#include "fleet/access/listen/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace hub::fleet::access::listen::tls {

namespace {

// Chooses the certificate of one handshake: the slot's pair at this moment.
int resolve(SSL* ssl, void* arg) {
    auto* current = static_cast<certificate::Current*>(arg);
    const auto key = current->get();
    if (!key || key->chain.empty()) {
        return 0;
    }
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (chain == nullptr) {
        return 0;
    }
    for (std::size_t i = 1; i < key->chain.size(); ++i) {
        sk_X509_push(chain, key->chain[i].get());
    }
    // Takes its own references; the pair stays valid for this handshake even
    // when a reload swaps the slot meanwhile.
    const int ok = SSL_use_cert_and_key(ssl, key->chain.front().get(), key->key.get(), chain, 1);
    sk_X509_free(chain);
    return ok == 1 ? 1 : 0;
}

// Where a connection's SSL object keeps what its ClientHello's arrival runs.
int hello_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int hello_heard(SSL* ssl, int*, void*) {
    if (const auto* heard =
            static_cast<const std::function<void()>*>(SSL_get_ex_data(ssl, hello_index()));
        heard != nullptr && *heard) {
        (*heard)();
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

void when_hello(SSL* ssl, const std::function<void()>* heard) {
    SSL_set_ex_data(ssl, hello_index(), const_cast<std::function<void()>*>(heard));
}

std::expected<std::shared_ptr<ServerSettings>, Refused> server_config(
    std::shared_ptr<certificate::Current> current) {
    try {
        auto settings = std::make_shared<ServerSettings>();
        settings->current = std::move(current);
        SSL_CTX* native = settings->context.native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
            ERR_clear_error();
            return std::unexpected(Refused{});
        }
        SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_cert_cb(native, resolve, settings->current.get());
        SSL_CTX_set_client_hello_cb(native, hello_heard, nullptr);
        return settings;
    } catch (...) {
        ERR_clear_error();
        return std::unexpected(Refused{});
    }
}

}  // namespace hub::fleet::access::listen::tls
