#include "fleet/notifications/channels/ntfy.hpp"

#include "fleet/notifications/channels/rules.hpp"

namespace hub::fleet::notifications::channels::ntfy {

namespace {

constexpr std::string_view kServer = "settings.ntfy.server";
constexpr std::string_view kTopic = "settings.ntfy.topic";
constexpr std::string_view kToken = "settings.ntfy.token";
constexpr std::string_view kPriority = "settings.ntfy.priority";
constexpr std::size_t kTopicLimit = 64;
constexpr std::size_t kTokenLimit = 256;

std::optional<FieldError> checked_token(const Secret& token) {
    const std::string_view text = token.text();
    if (!rules::is_utf8(text)) {
        return FieldError::make(kToken, "Enter text.");
    }
    bool printable = text.size() <= kTokenLimit;
    for (unsigned char c : text) {
        printable = printable && c >= 0x21 && c <= 0x7E;
    }
    if (!printable) {
        return FieldError::make(
            kToken, "Use the token as ntfy shows it: at most 256 characters, no spaces.");
    }
    return std::nullopt;
}

std::optional<FieldError> checked_priority(std::int32_t priority) {
    if (priority < 1 || priority > 5) {
        return FieldError::make(kPriority, "Use a priority from 1 to 5.");
    }
    return std::nullopt;
}

bool given(const std::optional<Secret>& s) {
    return s && !s->empty();
}

}  // namespace

std::optional<FieldError> checked_topic(const Secret& topic) {
    const std::string_view text = topic.text();
    if (!rules::is_utf8(text)) {
        return FieldError::make(kTopic, "Enter text.");
    }
    if (text.empty()) {
        return FieldError::make(kTopic, "Enter the topic.");
    }
    bool fits = text.size() <= kTopicLimit;
    for (char c : text) {
        fits = fits && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
    if (!fits) {
        return FieldError::make(kTopic, "Use letters, digits, _ and - in the topic, at most 64.");
    }
    return std::nullopt;
}

std::expected<Outcome, Problems> new_channel(NtfyDraft draft) {
    Problems problems;
    auto server = rules::server_origin(kServer, draft.server);
    if (!server) {
        problems.push_back(std::move(server.error()));
    }
    const Secret none;
    if (auto p = checked_topic(draft.topic ? *draft.topic : none)) {
        problems.push_back(std::move(*p));
    }
    if (given(draft.token)) {
        if (auto p = checked_token(*draft.token)) {
            problems.push_back(std::move(*p));
        }
    }
    if (auto p = checked_priority(draft.priority)) {
        problems.push_back(std::move(*p));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    const bool token = given(draft.token);
    Outcome out{std::nullopt,
                {},
                NtfySettings{std::move(*server), static_cast<std::uint8_t>(draft.priority), token}};
    out.touched.set.push_back("topic");
    NtfySecrets secrets{std::move(*draft.topic), std::nullopt};
    if (token) {
        secrets.token = std::move(*draft.token);
        out.touched.set.push_back("token");
    }
    out.secrets = std::move(secrets);
    return out;
}

std::expected<Outcome, Problems> change(const NtfySettings& stored, Kept kept, NtfyDraft draft) {
    Problems problems;
    auto server = rules::server_origin(kServer, draft.server);
    bool moved = false;
    if (!server) {
        problems.push_back(std::move(server.error()));
    } else {
        moved = *server != stored.server;
    }
    if (draft.topic) {
        if (auto p = checked_topic(*draft.topic)) {
            problems.push_back(std::move(*p));
        }
    } else if (moved) {
        problems.push_back(FieldError::make(kTopic, "The server changed: enter the topic again."));
    }
    if (!draft.token) {
        if (moved && stored.token_stored) {
            problems.push_back(FieldError::make(
                kToken,
                "The server changed: enter the token again, or an empty one to remove it."));
        }
    } else if (!draft.token->empty()) {
        if (auto p = checked_token(*draft.token)) {
            problems.push_back(std::move(*p));
        }
    }
    if (auto p = checked_priority(draft.priority)) {
        problems.push_back(std::move(*p));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    std::optional<NtfySecrets> old;
    if (!draft.topic || (!draft.token && stored.token_stored)) {
        old = opened<NtfySecrets>(kept);
        if (!old) {
            return std::unexpected(outcome::unopened());
        }
    }
    Outcome out{std::nullopt, {}, NtfySettings{}};
    NtfySecrets secrets;
    if (draft.topic) {
        secrets.topic = std::move(*draft.topic);
        out.touched.set.push_back("topic");
    } else {
        secrets.topic = std::move(old->topic);
    }
    if (!draft.token) {
        if (stored.token_stored) {
            if (!old->token) {
                return std::unexpected(outcome::unopened());
            }
            secrets.token = std::move(old->token);
        }
    } else if (!draft.token->empty()) {
        secrets.token = std::move(*draft.token);
        out.touched.set.push_back("token");
    } else if (stored.token_stored) {
        out.touched.cleared.push_back("token");
    }
    const bool token = secrets.token.has_value();
    out.settings =
        NtfySettings{std::move(*server), static_cast<std::uint8_t>(draft.priority), token};
    out.secrets = std::move(secrets);
    return out;
}

}  // namespace hub::fleet::notifications::channels::ntfy
