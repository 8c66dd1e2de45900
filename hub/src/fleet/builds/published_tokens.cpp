#include "fleet/builds/published_tokens.hpp"

#include <algorithm>
#include <array>

namespace hub::fleet::builds::published_tokens {

namespace {

constexpr std::string_view kMarker = "[redacted]";

enum class Alphabet {
    Alnum,   // A-Z a-z 0-9
    Word,    // and _
    Url,     // and _ -
    Dashed,  // and -
};

// One service's token: its prefix, the characters after it and how many at
// least. A joiner joins two runs of those characters into one token (the
// dots of GitLab's routable tokens); `holds` is a mark every such token
// holds after its prefix; `digit` that every one holds a digit, where the
// characters and length alone would also fit a word or a name.
struct Shape {
    std::string_view prefix;
    Alphabet alphabet;
    std::size_t shortest;
    char joiner = 0;
    std::string_view holds = {};
    bool digit = false;
};

// The prefixes each service lists for its tokens. Longer prefixes come
// before the shorter ones they begin with.
constexpr std::array<Shape, 63> kShapes = {{
    // age's secret keys: Bech32 in capitals after their prefix.
    {"AGE-SECRET-KEY-1", Alphabet::Alnum, 58},
    // GitHub: personal, OAuth, user-to-server, server-to-server and refresh
    // tokens, 36 characters after the prefix; fine-grained personal tokens,
    // 82.
    {"ghp_", Alphabet::Alnum, 36},
    {"gho_", Alphabet::Alnum, 36},
    {"ghu_", Alphabet::Alnum, 36},
    {"ghs_", Alphabet::Alnum, 36},
    {"ghr_", Alphabet::Alnum, 36},
    {"github_pat_", Alphabet::Word, 82},
    // GitLab's table of token prefixes (personal, project and group access,
    // OAuth application secrets, deploy, runner, CI/CD job, trigger, feed,
    // incoming mail, agent, workspace, SCIM and feature flag tokens), and
    // the runner registration tokens it used to give.
    {"glpat-", Alphabet::Url, 20, '.'},
    {"gloas-", Alphabet::Url, 20, '.'},
    {"gldt-", Alphabet::Url, 20, '.'},
    {"glrtr-", Alphabet::Url, 20, '.'},
    {"glrt-", Alphabet::Url, 20, '.'},
    {"glcbt-", Alphabet::Url, 20, '.'},
    {"glptt-", Alphabet::Url, 20, '.'},
    {"glft-", Alphabet::Url, 20, '.'},
    {"glimt-", Alphabet::Url, 20, '.'},
    {"glagent-", Alphabet::Url, 20, '.'},
    {"glwt-", Alphabet::Url, 20, '.'},
    {"glsoat-", Alphabet::Url, 20, '.'},
    {"glffct-", Alphabet::Url, 20, '.'},
    {"GR1348941", Alphabet::Url, 20},
    // Slack: bot, user, workspace, refresh, legacy, configuration and
    // app-level tokens; their numbered parts always hold digits.
    {"xoxe.", Alphabet::Dashed, 20, 0, {}, true},
    {"xoxa-", Alphabet::Dashed, 20, 0, {}, true},
    {"xoxb-", Alphabet::Dashed, 20, 0, {}, true},
    {"xoxe-", Alphabet::Dashed, 20, 0, {}, true},
    {"xoxo-", Alphabet::Dashed, 20, 0, {}, true},
    {"xoxp-", Alphabet::Dashed, 20, 0, {}, true},
    {"xoxr-", Alphabet::Dashed, 20, 0, {}, true},
    {"xoxs-", Alphabet::Dashed, 20, 0, {}, true},
    {"xapp-", Alphabet::Dashed, 20, 0, {}, true},
    // Stripe: secret and restricted keys, live and test.
    {"sk_live_", Alphabet::Alnum, 24},
    {"sk_test_", Alphabet::Alnum, 24},
    {"rk_live_", Alphabet::Alnum, 24},
    {"rk_test_", Alphabet::Alnum, 24},
    // npm access tokens.
    {"npm_", Alphabet::Alnum, 36},
    // PyPI API tokens: a macaroon whose first bytes are always the same.
    {"pypi-AgE", Alphabet::Url, 50},
    // Google API keys.
    {"AIza", Alphabet::Url, 35},
    // Anthropic API keys, then OpenAI's project, service account and admin
    // keys, and its older keys, which hold "OpenAI" in base64.
    {"sk-ant-", Alphabet::Url, 40, 0, {}, true},
    {"sk-proj-", Alphabet::Url, 40, 0, {}, true},
    {"sk-svcacct-", Alphabet::Url, 40, 0, {}, true},
    {"sk-admin-", Alphabet::Url, 40, 0, {}, true},
    {"sk-", Alphabet::Alnum, 40, 0, "T3BlbkFJ"},
    // HashiCorp Vault: service, batch and recovery tokens.
    {"hvs.", Alphabet::Url, 24, 0, {}, true},
    {"hvb.", Alphabet::Url, 24, 0, {}, true},
    {"hvr.", Alphabet::Url, 24, 0, {}, true},
    // Docker Hub personal access tokens.
    {"dckr_pat_", Alphabet::Url, 27},
    // DigitalOcean personal, OAuth and refresh tokens, and Sentry's user
    // tokens: 64 hex digits after the prefix, as a digest after a name is
    // written, which only the prefix tells apart.
    {"dop_v1_", Alphabet::Alnum, 64},
    {"doo_v1_", Alphabet::Alnum, 64},
    {"dor_v1_", Alphabet::Alnum, 64},
    {"sntryu_", Alphabet::Alnum, 64},
    // SendGrid's API keys (two parts joined by a dot), Hugging Face's
    // tokens, Shopify's access, shared secret, custom app and private app
    // tokens, Databricks' personal tokens, Heroku's, Pulumi's and CircleCI's
    // personal tokens, Bitbucket's app passwords, Mailgun's API keys and
    // Twilio's API key ids, each as its service writes it.
    {"SG.", Alphabet::Url, 60, '.'},
    {"hf_", Alphabet::Alnum, 30},
    {"shpat_", Alphabet::Alnum, 32},
    {"shpss_", Alphabet::Alnum, 32},
    {"shpca_", Alphabet::Alnum, 32},
    {"shppa_", Alphabet::Alnum, 32},
    {"dapi", Alphabet::Alnum, 32, 0, {}, true},
    {"HRKU-", Alphabet::Url, 40},
    {"pul-", Alphabet::Alnum, 40},
    {"CCIPAT_", Alphabet::Url, 40},
    {"ATBB", Alphabet::Alnum, 28, 0, {}, true},
    {"key-", Alphabet::Alnum, 32, 0, {}, true},
    {"SK", Alphabet::Alnum, 32, 0, {}, true},
}};

// The letters the prefixes begin with, to pass over the rest at once.
constexpr std::string_view kFirstLetters = "ACGHSdghknprsx";

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool in_alphabet(char c, Alphabet a) {
    if (is_letter(c) || is_digit(c)) {
        return true;
    }
    switch (a) {
        case Alphabet::Alnum:
            return false;
        case Alphabet::Word:
            return c == '_';
        case Alphabet::Url:
            return c == '_' || c == '-';
        case Alphabet::Dashed:
            return c == '-';
    }
    return false;
}

// Where the characters of a token that begins at `at` with the shape's
// prefix end.
std::size_t read_to(std::string_view text, std::size_t at, const Shape& shape) {
    const std::size_t from = at + shape.prefix.size();
    std::size_t end = from;
    while (end < text.size()) {
        if (in_alphabet(text[end], shape.alphabet)) {
            ++end;
        } else if (shape.joiner != 0 && text[end] == shape.joiner && end > from &&
                   end + 1 < text.size() && in_alphabet(text[end + 1], shape.alphabet)) {
            ++end;
        } else {
            break;
        }
    }
    return end;
}

// Where the token that begins at `at` with the shape's prefix ends, or
// `at` when none does.
std::size_t token_end(std::string_view text, std::size_t at, const Shape& shape) {
    const std::size_t from = at + shape.prefix.size();
    const std::size_t end = read_to(text, at, shape);
    const std::string_view body = text.substr(from, end - from);
    if (body.size() < shape.shortest ||
        (!shape.holds.empty() && body.find(shape.holds) == std::string_view::npos) ||
        (shape.digit && std::none_of(body.begin(), body.end(), is_digit))) {
        return at;
    }
    return end;
}

}  // namespace

std::string redact(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    // Where the last token of each shape that failed was read to: one that
    // begins before that is a part of it, and fails as it did (shorter, and
    // without the mark or digit it lacked), so each run is read once.
    std::array<std::size_t, kShapes.size()> failed_to{};
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A prefix that a word runs on into is part of that word.
        if (kFirstLetters.find(text[at]) == std::string_view::npos ||
            (at > 0 && is_letter(text[at - 1]))) {
            continue;
        }
        for (std::size_t k = 0; k < kShapes.size(); ++k) {
            const Shape& shape = kShapes[k];
            if (text.compare(at, shape.prefix.size(), shape.prefix) != 0 ||
                at + shape.prefix.size() <= failed_to[k]) {
                continue;
            }
            const std::size_t end = token_end(text, at, shape);
            if (end == at) {
                failed_to[k] = read_to(text, at, shape);
                continue;
            }
            out.append(text.substr(copied, at - copied));
            out.append(kMarker);
            copied = end;
            at = end - 1;
            break;
        }
    }
    if (copied == 0) {
        return std::string(text);
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace hub::fleet::builds::published_tokens
