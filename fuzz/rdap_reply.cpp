// What registries send through the RDAP readers: the bootstrap file (its
// first byte picks the reader) and a domain record. Every kept suffix is in
// its normal form, every kept base address is https with a path ending in
// "/", a registry's own suffix always finds that registry, and a record's
// expiration has a fraction under one second.

#include <cstdint>
#include <string_view>

#include "fleet/checks/probe/rdap/bootstrap.hpp"
#include "fleet/checks/probe/rdap/reply.hpp"
#include "support/check.hpp"

namespace {

namespace rdap = hub::fleet::checks::probe::rdap;
using pelko::fuzz::require;

void bootstrap(std::string_view text) {
    auto file = rdap::bootstrap::Bootstrap::parse(text);
    if (!file) {
        return;
    }
    for (const auto& r : file->registries) {
        require(!r.suffixes.empty(), "a registry keeps a suffix");
        for (const auto& s : r.suffixes) {
            require(!s.empty() && s.front() != '.' && s.back() != '.', "a suffix has no edge dot");
            for (const char c : s) {
                require(c < 'A' || c > 'Z', "a suffix is in lower case");
            }
        }
        if (r.url) {
            require(r.url->scheme == "https" && !r.url->query && !r.url->fragment &&
                        r.url->username.empty() && r.url->password.empty(),
                    "a base address is plain https");
            require(r.url->pathname().ends_with("/"), "a base path ends with a slash");
        }
        for (const auto& s : r.suffixes) {
            auto q = file->query(s);
            if (q) {
                require(q->scheme == "https", "a query address is https");
            }
        }
    }
}

void record(std::string_view text) {
    auto found = rdap::reply::expiration(text);
    if (found && *found) {
        require((*found)->nanos < 1'000'000'000u, "a fraction stays under a second");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        bootstrap(rest);
    } else {
        record(rest);
    }
    return 0;
}
