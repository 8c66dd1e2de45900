/*
 * Maps each kind of live failure to two fixed texts, a sentence from display and the enumerator's
 * spelling from debug_name. Both return views of string literals, so a result stays valid after
 * the failure is gone.
 */
#include "engine/sources/live/model.hpp"

namespace hub::engine::sources::live::model {

// Only the kind is read: a Limited failure's instant is not in the text, so a caller that shows
// the wait takes it from the failure itself.
std::string_view display(const LiveFailure& f) {
    using K = LiveFailure::Kind;
    switch (f.kind) {
        case K::NotFound:
            return "no source account has this ID";
        case K::Paused:
            return "the account is paused";
        case K::KeyRefused:
            return "the source refused the key";
        case K::Limited:
            return "the source limits requests";
        case K::Unreachable:
            return "the source could not be reached";
        case K::Unusable:
            return "the source's answer could not be used";
        case K::Refused:
            return "the hub does not send this request";
        case K::NoChanges:
            return "the source makes no changes";
        case K::Busy:
            return "the hub is still busy with this account's requests";
        case K::Store:
            return "the hub could not read the account";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it then
    // reads as Store.
    return "the hub could not read the account";
}

std::string_view debug_name(LiveFailure::Kind k) {
    using K = LiveFailure::Kind;
    switch (k) {
        case K::NotFound:
            return "NotFound";
        case K::Paused:
            return "Paused";
        case K::KeyRefused:
            return "KeyRefused";
        case K::Limited:
            return "Limited";
        case K::Unreachable:
            return "Unreachable";
        case K::Unusable:
            return "Unusable";
        case K::Refused:
            return "Refused";
        case K::NoChanges:
            return "NoChanges";
        case K::Busy:
            return "Busy";
        case K::Store:
            return "Store";
    }
    // The same fallback as in display, so both texts agree on such a value.
    return "Store";
}

}  // namespace hub::engine::sources::live::model
