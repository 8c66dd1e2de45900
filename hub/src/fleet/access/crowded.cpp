/*
 * Picks the text that names the exceeded limit and builds the 503 answer around it.
 */
#include "fleet/access/crowded.hpp"

#include <boost/beast/http/field.hpp>
#include <string>

namespace hub::fleet::access::crowded {

namespace bh = boost::beast::http;

std::string_view reserved_text(http::Share share) {
    switch (share) {
        case http::Share::ReadOnly:
            return kReadOnlyText;
        case http::Share::Agent:
            return kAgentText;
        case http::Share::Builder:
            return kBuilderText;
    }
    // Reached only by a value outside the listed enumerators.
    return kReadOnlyText;
}

http::Response answer(unsigned version, http::Keeping kept, const http::Credential& credential) {
    http::Response r{bh::status::service_unavailable, version};
    r.set(bh::field::content_type, "text/plain; charset=utf-8");
    // Any `kept` other than Reserved gets the general text.
    r.body() =
        std::string(kept == http::Keeping::Reserved ? reserved_text(credential.share) : kText);
    r.keep_alive(false);
    // Sets Content-Length from the body, so it must follow the body's assignment.
    r.prepare_payload();
    return r;
}

}  // namespace hub::fleet::access::crowded
