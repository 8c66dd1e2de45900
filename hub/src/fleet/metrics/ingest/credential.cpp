/*
 * Takes the agent token from the request head by narrowing step by step: a single Authorization
 * field, no control or non-ASCII bytes but tab, the scheme word, then the trimmed rest for the
 * token parser.
 */
#include "fleet/metrics/ingest/credential.hpp"

namespace hub::fleet::metrics::ingest::credential {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::optional<agent_core::wire::AgentToken> bearer(const http::RequestHead& head) {
    auto [first, last] = head.equal_range(boost::beast::http::field::authorization);
    if (first == last || std::next(first) != last) {
        return std::nullopt;
    }
    const std::string_view value(first->value().data(), first->value().size());
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 || b > 126) && c != '\t') {
            return std::nullopt;
        }
    }
    // Demanding the first space at index 6 also proves the value is long enough for the loop to
    // read value[0] to value[5]; an empty value gives npos and ends here.
    const auto space = value.find(' ');
    if (space != 6) {
        return std::nullopt;
    }
    static constexpr std::string_view kScheme = "bearer";
    for (std::size_t i = 0; i < 6; ++i) {
        const char lower =
            (value[i] >= 'A' && value[i] <= 'Z') ? char(value[i] - 'A' + 'a') : value[i];
        if (lower != kScheme[i]) {
            return std::nullopt;
        }
    }
    std::string_view token = value.substr(space + 1);
    while (!token.empty() && blank(token.front())) {
        token.remove_prefix(1);
    }
    while (!token.empty() && blank(token.back())) {
        token.remove_suffix(1);
    }
    return agent_core::wire::AgentToken::parse(token);
}

}  // namespace hub::fleet::metrics::ingest::credential
