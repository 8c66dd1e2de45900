// A DNS answer message through the probe's walk, for the record type named
// by the input's first byte: the walk ends on any message (compression
// loops included), and every spelling it gives is already in normal form
// and UTF-8.

#include <cstdint>
#include <span>

#include "fleet/checks/probe/dns/answer.hpp"
#include "fleet/checks/probe/utf8.hpp"
#include "support/check.hpp"

namespace {

namespace dns = hub::fleet::checks::probe::dns;
using pelko::fuzz::require;

constexpr std::uint16_t types[] = {dns::type::A,   dns::type::AAAA, dns::type::CNAME,
                                   dns::type::MX,  dns::type::NS,   dns::type::TXT,
                                   dns::type::SRV, dns::type::PTR};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint16_t asked = types[data[0] % std::size(types)];
    auto records = dns::walk(std::span(data + 1, size - 1), asked);
    if (!records) {
        return 0;
    }
    for (const auto& r : *records) {
        for (const auto& s : dns::spellings(r)) {
            require(dns::normal(s) == s, "a spelling is in normal form");
            require(hub::fleet::checks::probe::utf8::valid(s), "a spelling is UTF-8");
        }
    }
    return 0;
}
