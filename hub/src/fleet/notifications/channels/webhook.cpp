/*
 * Checks a webhook's URL and extra headers and splits them into settings to store and secrets to
 * seal. Header names go to the settings and header values to the secrets, two lists joined by
 * position alone, so they must keep the same length and order. A new channel takes everything from
 * the draft, while a change fills what the draft leaves out from the stored settings and the
 * opened secrets. URL and header problems are reported together, but each of the two checks stops
 * at its first problem.
 */
#include "fleet/notifications/channels/webhook.hpp"

#include <array>

#include "fleet/notifications/channels/rules.hpp"

namespace hub::fleet::notifications::channels::webhook {

namespace {

constexpr std::string_view kUrl = "settings.webhook.url";
constexpr std::string_view kHeaders = "settings.webhook.headers";
// The messages in checked_headers spell out these three limits as text, so a new value has to be
// entered there too.
constexpr std::size_t kMostHeaders = 20;
constexpr std::size_t kNameLimit = 128;
constexpr std::size_t kValueLimit = 4096;

// Set by the hub itself, or routed by on the way.
constexpr std::array<std::string_view, 28> kRefused = {
    "host",
    "content-length",
    "content-encoding",
    "transfer-encoding",
    "connection",
    "keep-alive",
    "proxy-connection",
    "proxy-authorization",
    "te",
    "trailer",
    "upgrade",
    "expect",
    "forwarded",
    "via",
    "max-forwards",
    "x-forwarded-for",
    "x-forwarded-host",
    "x-forwarded-proto",
    "x-forwarded-port",
    "x-forwarded-prefix",
    "x-forwarded-scheme",
    "x-forwarded-server",
    "x-real-ip",
    "x-host",
    "x-original-host",
    "x-original-url",
    "x-rewrite-url",
    "x-http-method-override",
};

// The characters HTTP allows in a header name. A space, a colon, a control character or a
// non-ASCII byte fails, and the explicit ranges keep the locale out of it.
bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// HTTP header names ignore case, so "X-Real-IP" has to match "x-real-ip". Folding covers ASCII
// letters, which is enough for names that passed token_char.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::unexpected<FieldError> headers_problem(std::string_view message) {
    return std::unexpected(FieldError::make(kHeaders, message));
}

}  // namespace

std::expected<std::string, FieldError> checked_url(const Secret& url) {
    const std::string_view text = url.text();
    if (!rules::is_utf8(text)) {
        return std::unexpected(FieldError::make(kUrl, "Enter text."));
    }
    if (text.empty()) {
        return std::unexpected(FieldError::make(kUrl, "Enter the webhook URL."));
    }
    auto parsed = rules::https_url(kUrl, text);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return parsed->browser_origin();
}

std::expected<Headers, FieldError> checked_headers(std::vector<HeaderDraft> headers) {
    if (headers.size() > kMostHeaders) {
        return headers_problem("Send at most 20 headers.");
    }
    Headers out;
    for (HeaderDraft& h : headers) {
        const std::string_view name = h.name;
        if (name.empty()) {
            return headers_problem("Enter a name for each header.");
        }
        // An empty name would pass this test, since the loop has nothing to reject; the check
        // above is what refuses it.
        bool token = name.size() <= kNameLimit;
        for (char c : name) {
            token = token && token_char(c);
        }
        if (!token) {
            return headers_problem(
                "Use a header name of letters, digits and hyphens, at most 128 characters.");
        }
        for (std::string_view refused : kRefused) {
            if (same_ignoring_case(name, refused)) {
                return headers_problem(
                    "The hub sets this header itself, or a proxy would reroute the request by it.");
            }
        }
        const std::string_view value = h.value.text();
        if (!rules::is_utf8(value)) {
            return headers_problem("Enter text.");
        }
        if (value.size() > kValueLimit) {
            return headers_problem("Use at most 4096 bytes in a header value.");
        }
        // In HTTP/1.1 a line break inside a value would end the header, and the rest would be read
        // as another one.
        if (rules::has_control(value, true)) {
            return headers_problem("Remove line breaks and control characters from header values.");
        }
        // Looks at the names accepted so far, in any case: "x-key" after "X-Key" is refused. With
        // 20 headers that is at most 190 comparisons.
        for (const std::string& earlier : out.names) {
            if (same_ignoring_case(name, earlier)) {
                return headers_problem("Send each header once.");
            }
        }
        // `name` and `value` are views into `h`, so it may be moved from no earlier than here.
        // Pushing both together keeps each value at its name's index.
        out.names.push_back(std::move(h.name));
        out.values.push_back(std::move(h.value));
    }
    return out;
}

std::expected<Outcome, Problems> new_channel(WebhookDraft draft) {
    Problems problems;
    // A missing URL is checked as an empty Secret, so it is reported beside any header problem.
    // Once the problems are known to be empty, draft.url is present and can be dereferenced below.
    const Secret none;
    auto origin = checked_url(draft.url ? *draft.url : none);
    if (!origin) {
        problems.push_back(std::move(origin.error()));
    }
    std::vector<HeaderDraft> entered;
    if (draft.headers) {
        entered = std::move(*draft.headers);
    }
    auto headers = checked_headers(std::move(entered));
    if (!headers) {
        problems.push_back(std::move(headers.error()));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // The names are copied, not moved, because the next test still reads them.
    Outcome out{
        std::nullopt, {}, WebhookSettings{std::move(*origin), draft.method, headers->names}};
    out.touched.set.push_back("url");
    if (!headers->names.empty()) {
        out.touched.set.push_back("headers");
    }
    out.secrets = WebhookSecrets{std::move(*draft.url), std::move(headers->values)};
    return out;
}

// Headers have three cases: left out keeps the stored ones, an empty list removes them, and a
// filled list replaces them as a whole. Field problems are returned before the kept secrets are
// looked at, so the unopened problem appears only for a draft whose URL and headers passed.
std::expected<Outcome, Problems> change(const WebhookSettings& stored, Kept kept,
                                        WebhookDraft draft) {
    Problems problems;
    std::optional<std::string> origin;
    if (draft.url) {
        auto checked = checked_url(*draft.url);
        if (!checked) {
            problems.push_back(std::move(checked.error()));
        } else {
            origin = std::move(*checked);
            // Header values are bound to the origin they were entered for, so they are not carried
            // to another one unasked. A new path on the same origin keeps them; a new host with
            // one stored header and no header list is a problem.
            if (*origin != stored.origin && !draft.headers && !stored.header_names.empty()) {
                problems.push_back(FieldError::make(
                    kHeaders,
                    "The URL's origin changed: send every header again, or an empty list to "
                    "remove them."));
            }
        }
    }
    std::optional<Headers> headers;
    if (draft.headers) {
        auto checked = checked_headers(std::move(*draft.headers));
        if (!checked) {
            problems.push_back(std::move(checked.error()));
        } else {
            headers = std::move(*checked);
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // The old secrets are needed just for what the draft leaves out. Entering the URL and the
    // headers again therefore works even when the stored secrets cannot be opened.
    const bool keeps_headers = !draft.headers && !stored.header_names.empty();
    std::optional<WebhookSecrets> old;
    if (!draft.url || keeps_headers) {
        old = opened<WebhookSecrets>(kept);
        // Values are matched to names by position, so two values for one stored name cannot be
        // assigned and count as unopened.
        if (!old || old->headers.size() != stored.header_names.size()) {
            return std::unexpected(outcome::unopened());
        }
    }
    Outcome out{std::nullopt, {}, WebhookSettings{}};
    WebhookSecrets secrets;
    if (draft.url) {
        secrets.url = std::move(*draft.url);
        out.touched.set.push_back("url");
    } else {
        // `old` is set here, because a draft without a URL always went through the branch that
        // opens it.
        secrets.url = std::move(old->url);
    }
    WebhookSettings settings;
    if (keeps_headers) {
        settings.header_names = stored.header_names;
        secrets.headers = std::move(old->headers);
    } else if (headers && !headers->names.empty()) {
        settings.header_names = std::move(headers->names);
        secrets.headers = std::move(headers->values);
        out.touched.set.push_back("headers");
    } else if (headers && !stored.header_names.empty()) {
        // Reached with an empty list, and reported as cleared because headers were stored. An
        // empty list on a channel without headers touches nothing.
        out.touched.cleared.push_back("headers");
    }
    settings.origin = origin ? std::move(*origin) : stored.origin;
    // The method is no secret and has no kept form: the draft's value replaces the stored one.
    settings.method = draft.method;
    out.settings = std::move(settings);
    out.secrets = std::move(secrets);
    return out;
}

}  // namespace hub::fleet::notifications::channels::webhook
