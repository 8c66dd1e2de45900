// Escaping for the hub's own pages.

#include "http/html.hpp"

namespace hub::http {

// Works in one pass, so the ampersands it writes are not escaped again. Apply it once per text: &
// gives &amp;, and passing that result in again gives &amp;amp;.
std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace hub::http
