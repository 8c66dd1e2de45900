/*
 * Decides whether a request head or a WebSocket init payload declares an agent, and turns MadeFor
 * into its stored text and back. Both readers end in the same comparison and answer anything
 * missing or malformed with a default Declaration, so a caller has no error to handle.
 */
#include "fleet/access/actor.hpp"

#include "fleet/access/browser.hpp"
#include "fleet/access/tokens.hpp"
#include "http/head_lines.hpp"

namespace hub::fleet::access::actor {

namespace {

// The lengths are compared first, so the loop can index both texts. Only ASCII capitals are
// folded, whatever the locale: " AGENT " matches after trimming, "agents" fails on its length.
bool is_agent(std::string_view text) {
    text = tokens::trim_white_space(text);
    constexpr std::string_view agent = "agent";
    if (text.size() != agent.size()) {
        return false;
    }
    for (std::size_t i = 0; i < agent.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != agent[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view stored(MadeFor made_for) {
    return made_for == MadeFor::Agent ? "agent" : "user";
}

// Exact, unlike is_agent: "Agent" or " agent" gives nothing.
std::optional<MadeFor> made_for_from_stored(std::string_view text) {
    if (text == "user") {
        return MadeFor::User;
    }
    if (text == "agent") {
        return MadeFor::Agent;
    }
    return std::nullopt;
}

Declaration Declaration::of_headers(const http::RequestHead& headers) {
    const auto lines = http::lines_named(headers, std::string_view("pelko-actor"));
    // A repeated header declares the user even when both lines say "agent".
    if (lines.count != 1) {
        return {};
    }
    std::string_view value = lines.first;
    if (!browser::visible_ascii(value) || !is_agent(value)) {
        return {};
    }
    return Declaration{Kind::Agent};
}

Declaration Declaration::of_payload(const boost::json::value* payload) {
    // The kind is checked before get_object, which requires an object; a null pointer stands for
    // no payload.
    if (payload == nullptr || !payload->is_object()) {
        return {};
    }
    const auto* actor = payload->get_object().if_contains("actor");
    if (actor == nullptr || !actor->is_string()) {
        return {};
    }
    return is_agent(tokens::trim_white_space(actor->get_string())) ? Declaration{Kind::Agent}
                                                                   : Declaration{};
}

}  // namespace hub::fleet::access::actor
