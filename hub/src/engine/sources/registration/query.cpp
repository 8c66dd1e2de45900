/*
 * Finds one parameter in raw query text by walking its `&`-separated pieces, and returns a view
 * into the caller's text, which must therefore outlive the result.
 */
#include "engine/sources/registration/query.hpp"

namespace hub::engine::sources::registration::query {

std::optional<std::string_view> value(std::optional<std::string_view> query,
                                      std::string_view name) {
    if (!query || query->size() > longest) {
        return std::nullopt;
    }
    std::optional<std::string_view> found;
    std::string_view rest = *query;
    for (;;) {
        auto amp = rest.find('&');
        auto piece = rest.substr(0, amp);
        auto eq = piece.find('=');
        auto key = piece.substr(0, eq);
        if (key == name) {
            if (found) {
                return std::nullopt;
            }
            // A bare name counts as present with an empty value: for the name `a`, both `a` and
            // `a=` give an empty view, and `a=1=2` gives `1=2`.
            found = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    return found;
}

}  // namespace hub::engine::sources::registration::query
