/*
 * Tracks which operation ids are live on a connection and turns the reason it ends into a close
 * frame. `take` reads each received item, adds or frees ids and says whether to pass, skip or
 * stop; `sent` frees ids from outgoing completes. Both work on one set under one mutex. A Stop
 * leaves a reason in `closing_`, which `reason` later collects and `close_frame` maps to a code.
 */
#include "fleet/access/connection/intake.hpp"

#include <boost/json/parse.hpp>

#include "fleet/access/crowded.hpp"
#include "fleet/credentials/secret_json.hpp"

namespace hub::fleet::access::connection {

// Nothing is returned for endings that send no close frame. Only EngineClosed leaves the first
// switch and is mapped by `engine_code`: 1011 becomes 4401 "Unauthorized", while an unlisted code
// goes out unchanged with an empty text.
std::optional<CloseFrame> close_frame(const Reason& reason) {
    switch (reason.closing) {
        case Closing::Ended:
        case Closing::Stalled:
            return std::nullopt;
        case Closing::MessageRefused:
            return CloseFrame{1008, "Message refused"};
        case Closing::InitTimeout:
        case Closing::Displaced:
            return CloseFrame{4408, "Connection initialisation timeout"};
        case Closing::Forbidden:
            return CloseFrame{4403, "Forbidden"};
        case Closing::Unchecked:
            return CloseFrame{1011, "Sign-in cannot be checked"};
        case Closing::DuplicateId:
            return CloseFrame{4409, "Subscriber already exists"};
        case Closing::TooManyOperations:
            return CloseFrame{1008, "Too many operations"};
        case Closing::HubStopping:
            return CloseFrame{1001, ""};
        case Closing::Crowded:
            return CloseFrame{1013, crowded::kText};
        case Closing::Reserved:
            return CloseFrame{1013, crowded::reserved_text(reason.share)};
        case Closing::EngineClosed:
            break;
    }
    switch (reason.engine_code) {
        case 4429:
            return CloseFrame{4429, "Too many initialisation requests"};
        case 1011:
            return CloseFrame{4401, "Unauthorized"};
        case 1002:
            return CloseFrame{4400, "Invalid message"};
        default:
            return CloseFrame{reason.engine_code, ""};
    }
}

namespace intake {

std::optional<Envelope> envelope(std::string_view text) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    // Only the type and id are read, but the parse copied the whole message,
    // secrets included.
    struct Wiped {
        boost::json::value& value;
        // Runs on every return path and before `value` itself is destroyed, since `wiped` is
        // declared after it; `out` holds its own copies of the type and id.
        ~Wiped() { credentials::secret::wipe_strings(value); }
    } wiped{value};
    if (ec || !value.is_object()) {
        return std::nullopt;
    }
    const auto& object = value.get_object();
    const auto* type = object.if_contains("type");
    if (type == nullptr || !type->is_string()) {
        return std::nullopt;
    }
    Envelope out{std::string(type->get_string()), std::nullopt};
    // A missing or null id still gives an envelope, just without an id; an id that is not a string
    // gives no envelope.
    if (const auto* id = object.if_contains("id"); id != nullptr && !id->is_null()) {
        if (!id->is_string()) {
            return std::nullopt;
        }
        out.id = std::string(id->get_string());
    }
    return out;
}

Take Intake::take(const Received& item) {
    if (item.kind == Received::Kind::Failed) {
        record(Closing::MessageRefused);
        return Take::Stop;
    }
    if (item.kind == Received::Kind::Control) {
        return Take::Skip;
    }
    auto env = envelope(item.text);
    // Malformed text and messages without an id are not judged here: they pass on and leave the
    // live set as it was.
    if (!env || !env->id) {
        return Take::Pass;
    }
    std::unique_lock guard(mutex_);
    if (env->type == "subscribe" || env->type == "start") {
        // Checked before the limit: with 32 ids live, repeating one of them ends in DuplicateId, a
        // new one in TooManyOperations.
        if (live_.contains(*env->id)) {
            // `record` locks the same non-recursive mutex, so it must be released first.
            guard.unlock();
            record(Closing::DuplicateId);
            return Take::Stop;
        }
        if (live_.size() >= max_live_operations) {
            guard.unlock();
            record(Closing::TooManyOperations);
            return Take::Stop;
        }
        live_.insert(*env->id);
    } else if (env->type == "complete" || env->type == "stop") {
        live_.erase(*env->id);
    }
    return Take::Pass;
}

void Intake::sent(std::string_view text) {
    // Only completes are looked at, recognised by their first bytes; the
    // engine may write the id before the type.
    bool complete = text.starts_with(R"({"type":"complete")") ||
                    (text.starts_with(R"({"id":)") && text.ends_with(R"("type":"complete"})"));
    if (!complete) {
        return;
    }
    auto env = envelope(text);
    if (env && env->id) {
        std::lock_guard guard(mutex_);
        live_.erase(*env->id);
    }
}

Reason Intake::reason(Reason given) {
    if (given.closing != Closing::Ended) {
        return given;
    }
    std::lock_guard guard(mutex_);
    // A recorded reason is handed out once; the next call with Ended gets Ended back unless
    // another was recorded in between.
    if (closing_) {
        Reason out{*closing_, 0};
        closing_.reset();
        return out;
    }
    return given;
}

void Intake::record(Closing closing) {
    std::lock_guard guard(mutex_);
    if (!closing_) {
        closing_ = closing;
    }
}

std::size_t Intake::live() const {
    std::lock_guard guard(mutex_);
    return live_.size();
}

}  // namespace intake
}  // namespace hub::fleet::access::connection
