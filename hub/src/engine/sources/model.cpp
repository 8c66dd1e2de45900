/*
 * Turns the engine's small enums into text, describes them for the API and works out poll
 * intervals. The lower-case words and the upper-case API names are kept separately, so a change to
 * an enum has to be made in both. parse_error_kind reads words back by way of word, which keeps
 * the two directions in step.
 */
#include "engine/sources/model.hpp"

#include <algorithm>
#include <array>

namespace hub::engine::sources {

std::string_view word(Outcome o) {
    // No default case, so compilers can warn when an enumerator is left out. The return after the
    // switch serves values outside the enum; the two overloads below do the same, with "schedule"
    // and "provider".
    switch (o) {
        case Outcome::Ok:
            return "ok";
        case Outcome::Failed:
            return "failed";
        case Outcome::Stopped:
            return "stopped";
    }
    return "failed";
}

std::string_view word(Trigger t) {
    switch (t) {
        case Trigger::Connect:
            return "connect";
        case Trigger::Schedule:
            return "schedule";
        case Trigger::Manual:
            return "manual";
    }
    return "schedule";
}

std::string_view word(ErrorKind k) {
    switch (k) {
        case ErrorKind::Auth:
            return "auth";
        case ErrorKind::RateLimit:
            return "rate_limit";
        case ErrorKind::Provider:
            return "provider";
        case ErrorKind::Network:
            return "network";
        case ErrorKind::Store:
            return "store";
    }
    return "provider";
}

std::optional<ErrorKind> parse_error_kind(std::string_view text) {
    // Tries each kind's own word: "rate_limit" fails against "auth", then matches. A kind missing
    // from this list would have a word that cannot be read back.
    for (auto k : {ErrorKind::Auth, ErrorKind::RateLimit, ErrorKind::Provider, ErrorKind::Network,
                   ErrorKind::Store}) {
        if (word(k) == text) {
            return k;
        }
    }
    return std::nullopt;
}

namespace {

// Written by hand in the order of Health's enumerators. A new one needs a row and a larger size; a
// larger size alone would add an entry with an empty name.
constexpr std::array<EnumValue, 6> health_values{{{"OK", ""},
                                                  {"STARTING", ""},
                                                  {"STALLED", ""},
                                                  {"NEVER_SYNCED", ""},
                                                  {"PAUSED", ""},
                                                  {"NEEDS_RECONNECT", ""}}};
constexpr std::array<EnumValue, 2> pause_values{{{"OPERATOR", ""}, {"EXTENSION_OFF", ""}}};
constexpr std::array<EnumValue, 1> acquisition_values{{{"TOKEN_PULL", ""}}};
constexpr std::array<EnumValue, 3> outcome_values{
    {{"OK", ""},
     {"FAILED", ""},
     {"STOPPED",
      "The consumer was set off, the account was paused, or the run reached its request cap;\n"
      "the next run resumes where it stopped."}}};
constexpr std::array<EnumValue, 3> trigger_values{
    {{"CONNECT", ""}, {"SCHEDULE", ""}, {"MANUAL", ""}}};

// Each row views one of the arrays above, whose static storage keeps the spans valid for the whole
// run, including those api_enums gives out.
constexpr std::array<EnumType, 5> enums{{
    {"SourceHealth", "The health of an account.", health_values},
    {"PauseReason", "Who paused an account.", pause_values},
    {"AcquisitionMethod", "How a source gets its token; only the App-key token pull is built.",
     acquisition_values},
    {"SyncOutcome", "How a run ended.", outcome_values},
    {"SyncTrigger", "What started a run.", trigger_values},
}};

}  // namespace

std::span<const EnumType> api_enums() {
    return enums;
}

std::chrono::seconds poll_interval(std::optional<std::uint32_t> declared) {
    // Compares strictly, with the same result at the edge: 0 and 900 both give 900, 901 gives 901.
    if (declared && std::chrono::seconds(*declared) > least_interval) {
        return std::chrono::seconds(*declared);
    }
    return least_interval;
}

}  // namespace hub::engine::sources
