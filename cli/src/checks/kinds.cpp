// The refusal of a check's config by its shape.

#include "checks/kinds.hpp"

#include <fmt/format.h>

#include <vector>

#include "json/json.hpp"
#include "listed.hpp"
#include "mcp/untrusted.hpp"

namespace cli::checks {
namespace {

// Tests a config against the table of kinds and words the first mismatch as a sentence that also
// says what would fit. The tests go from the outside in: one key, a known kind, then its value and
// settings, each relying on the one before. The split of a kind's names serves both the tests and
// the wording, and keys taken from the config pass through mcp::untrusted before entering a
// sentence.
std::string settings_and(const std::vector<Setting>& settings) {
    return listed(
        settings, [](const Setting& s) { return s.key; }, "and");
}

}  // namespace

std::vector<Setting> settings_of(const Kind& kind) {
    std::vector<Setting> out;
    std::string_view rest = kind.names;
    // "port* timeoutMs" gives port, needed, and timeoutMs, not needed; empty names give no
    // settings. The keys are views into the kind's text and must not outlive it.
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        std::string_view word = rest.substr(0, space);
        // The last word needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text and the loop would not end.
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        const bool needed = word.ends_with('*');
        if (needed) {
            word.remove_suffix(1);
        }
        out.push_back({word, needed});
    }
    return out;
}

std::string kinds_or() {
    return listed(
        kinds, [](const Kind& k) { return k.key; }, "or");
}

std::optional<std::string> shape_refusal(const json::Value& config, std::string_view subject) {
    const json::Object* members = config.if_object();
    // A config that is no object has no members to count and is reported as holding 0 keys.
    if (members == nullptr || members->size() != 1) {
        return fmt::format("{} holds {} keys; it takes one, the kind of check: {}.", subject,
                           members ? members->size() : 0, kinds_or());
    }
    const json::Member& given = *members->begin();
    const Kind* kind = nullptr;
    for (const Kind& k : kinds) {
        if (k.key == given.key) {
            kind = &k;
        }
    }
    if (kind == nullptr) {
        return fmt::format("{} names no kind of check: {}. Its one key is the kind: {}.", subject,
                           mcp::untrusted(given.key), kinds_or());
    }
    const std::vector<Setting> settings = settings_of(*kind);
    if (settings.empty()) {
        if (given.value.if_bool()) {
            return std::nullopt;
        }
        return fmt::format("The kind {0} takes true, not settings: {{\"{0}\": true}}.", kind->key);
    }
    const json::Object* chosen = given.value.if_object();
    if (chosen == nullptr) {
        return fmt::format("The kind {} takes its settings as one object: {}.", kind->key,
                           settings_and(settings));
    }
    // Unknown settings come before missing ones, so a misspelt "prot" is named itself instead of
    // being reported as a missing port.
    for (const json::Member& m : *chosen) {
        bool known = false;
        for (const Setting& s : settings) {
            known = known || s.key == m.key;
        }
        if (!known) {
            return fmt::format("The kind {} has no setting {}; its settings are {}.", kind->key,
                               mcp::untrusted(m.key), settings_and(settings));
        }
    }
    for (const Setting& s : settings) {
        const json::Value* v = chosen->find(s.key);
        // A null counts as missing for a needed setting; for the others it passes here.
        if (s.needed && (v == nullptr || v->is_null())) {
            return fmt::format("The kind {} cannot go without {} ({}).", kind->key, s.key,
                               kind->settings);
        }
    }
    return std::nullopt;
}

}  // namespace cli::checks
