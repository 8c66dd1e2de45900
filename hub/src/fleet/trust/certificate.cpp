#include "fleet/trust/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "text.hpp"

namespace hub::fleet::trust::certificate {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// One line, attributes in certificate order joined by ", ", values as UTF-8
// with the RFC 2253 escapes; control characters are left for the cleaner.
constexpr unsigned long kOneLine = ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_UTF8_CONVERT |
                                   ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER |
                                   XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;

// The code point starting at `i` of valid UTF-8, and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& length) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < s.size(); ++k) {
        c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return c;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = 0;
        if (!text::is_white_space(code_point(s, i, n))) {
            break;
        }
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = 0;  // just past the last character that is not a space
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = 0;
        if (!text::is_white_space(code_point(s, i, n))) {
            end = i + n;
        }
        i += n;
    }
    return s.substr(0, end);
}

std::string_view first_characters(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t kept = 0; kept < count && i < s.size(); ++kept) {
        std::size_t n = 0;
        code_point(s, i, n);
        i += n;
    }
    return s.substr(0, i);
}

std::optional<std::string> subject_of(X509* x) {
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(x), 0, kOneLine) < 0) {
        return std::nullopt;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return shown_subject(std::string_view(data, size > 0 ? std::size_t(size) : 0));
}

std::optional<Instant> instant_of(const ASN1_TIME* at) {
    std::tm parts{};
    if (at == nullptr || ASN1_TIME_to_tm(at, &parts) != 1) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{parts.tm_year + 1900}, month{unsigned(parts.tm_mon + 1)},
                              day{unsigned(parts.tm_mday)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    return Instant(sys_days(date)) + hours(parts.tm_hour) + minutes(parts.tm_min) +
           seconds(parts.tm_sec);
}

}  // namespace

std::optional<std::string> shown_subject(std::string_view rendered) {
    const std::string cleaned = text::clean(rendered, std::string_view::npos);
    std::string_view kept = trim_end(first_characters(trim_start(cleaned), kMaxSubject));
    if (kept.empty()) {
        return std::nullopt;
    }
    return std::string(kept);
}

PresentedCertificate PresentedCertificate::from_der(std::span<const std::uint8_t> der) {
    PresentedCertificate seen;
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), seen.fingerprint.bytes.data(), &length, EVP_sha256(),
               nullptr);
    const unsigned char* at = der.data();
    // d2i reads one certificate and stops there, so trailing bytes stay unread.
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (!x) {
        // The reason stays off this thread's queue, where a later TLS call
        // would take it for its own.
        ERR_clear_error();
        return seen;
    }
    seen.subject = subject_of(x.get());
    seen.not_after = instant_of(X509_get0_notAfter(x.get()));
    return seen;
}

}  // namespace hub::fleet::trust::certificate
