#include "fleet/access/crowded.hpp"

#include <boost/beast/http/field.hpp>
#include <string>

namespace hub::fleet::access::crowded {

namespace bh = boost::beast::http;

http::Response answer(unsigned version, http::Keeping kept) {
    http::Response r{bh::status::service_unavailable, version};
    r.set(bh::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::string(kept == http::Keeping::Reserved ? kReservedText : kText);
    r.keep_alive(false);
    r.prepare_payload();
    return r;
}

}  // namespace hub::fleet::access::crowded
