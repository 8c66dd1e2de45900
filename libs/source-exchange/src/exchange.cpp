/*
 * Checks the path of a GET before it becomes a Request; the checks run in a fixed order, and the
 * first to fail names the refusal.
 */
#include "source_exchange/exchange.hpp"

namespace source_exchange {

std::expected<Request, PathRefusal> Request::get(std::string_view path,
                                                 std::vector<QueryPair> query) {
    if (path.empty() || path.front() != '/' || path.starts_with("//")) {
        return std::unexpected(PathRefusal::NotAPath);
    }
    if (path.find("://") != std::string_view::npos || path.find('@') != std::string_view::npos) {
        return std::unexpected(PathRefusal::Address);
    }
    // The leading slash gives an empty first piece, which passes; "/a/../b" is cut into "", "a"
    // and "..", and refused there.
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        const auto piece = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece == "." || piece == "..") {
            return std::unexpected(PathRefusal::DotSegment);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Searched for in the whole path, not by segment, so "/a%2eb" is refused too.
    if (path.find("%2e") != std::string_view::npos || path.find("%2E") != std::string_view::npos) {
        return std::unexpected(PathRefusal::DotSegment);
    }
    return Request{std::string(path), std::move(query)};
}

}  // namespace source_exchange
