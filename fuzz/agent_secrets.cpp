// Agent tokens, enrolment codes, the bearer header and wire times: a text is
// taken only in its one canonical form, so what is taken reads back to the
// same text, and the digest of the same text is the same.

#include <string>

#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"
#include "fleet/metrics/ingest/credential.hpp"
#include "support/check.hpp"

namespace {

using pelko::fuzz::require;
namespace wire = agent_core::wire;

template <class Secret>
void round_trip(std::string_view text) {
    auto parsed = Secret::parse(text);
    if (!parsed) {
        return;
    }
    require(parsed->text() == text, "a secret keeps its text", text);
    require(text.size() == Secret::length && text.starts_with(Secret::prefix),
            "a secret has its length and prefix", text);
    auto again = Secret::parse(parsed->text());
    require(again && again->digest() == parsed->digest(), "the same text, the same digest", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = pelko::fuzz::text(data, size);
    round_trip<wire::AgentToken>(text);
    round_trip<wire::EnrolmentCode>(text);
    if (auto at = wire::times::parse(text)) {
        require(wire::times::serialize(*at) == text, "a wire time writes back as read", text);
    }
    (void)wire::is_device_name(text);
    hub::http::RequestHead head;
    head.insert(boost::beast::http::field::authorization, text);
    if (auto token = hub::fleet::metrics::ingest::credential::bearer(head)) {
        require(wire::AgentToken::parse(token->text()).has_value(), "a bearer is a token", text);
    }
    return 0;
}
