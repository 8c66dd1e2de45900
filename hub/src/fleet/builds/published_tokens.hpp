#pragma once

// The tokens that code hosts, chat and cloud services mark with a prefix
// they publish (GitHub's ghp_, GitLab's glpat-, Slack's xoxb-, Stripe's
// sk_live_, npm's npm_...): wherever one stands in builder text, with the
// characters and the length its service gives it, it becomes "[redacted]".

#include <string>
#include <string_view>

namespace hub::fleet::builds::published_tokens {

std::string redact(std::string_view text);

}  // namespace hub::fleet::builds::published_tokens
