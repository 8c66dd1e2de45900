// Finding one operation among the compiled-in documents.

#include "hub/operations.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace cli::hub::operations {
namespace {

// Every operation by name: from its "query" or "mutation" line to the line
// before the next definition or comment at the start of a line.
std::map<std::string_view, std::string_view> split() {
    // Keys and values are views into the texts that files() gives, not copies, so those texts must
    // outlive the map.
    std::map<std::string_view, std::string_view> out;
    for (const File& f : files()) {
        const std::string_view text = f.text;
        std::size_t at = 0;
        std::string_view name;
        std::size_t start = std::string_view::npos;
        // Stores the open operation, if there is one, up to `end`; with none open it does nothing,
        // so it may be called at every boundary.
        auto close = [&](std::size_t end) {
            if (start != std::string_view::npos) {
                std::string_view op = text.substr(start, end - start);
                while (!op.empty() && (op.back() == '\n' || op.back() == ' ')) {
                    op.remove_suffix(1);
                }
                // emplace keeps the first entry when a name occurs twice.
                out.emplace(name, op);
            }
            start = std::string_view::npos;
        };
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            const std::string_view line = text.substr(at, end - at);
            for (std::string_view word :
                 {std::string_view("query "), std::string_view("mutation ")}) {
                if (line.starts_with(word)) {
                    // The previous operation is closed before `name` changes, since close reads
                    // `name` by reference.
                    close(at);
                    const std::string_view rest = line.substr(word.size());
                    // "query McpDeliveries($first: Int)" gives "McpDeliveries".
                    name = rest.substr(0, rest.find_first_of("( {"));
                    start = at;
                }
            }
            // Only column 0 counts, so an indented comment stays within its operation.
            if (line.starts_with("#") || line.starts_with("fragment ") ||
                line.starts_with("subscription ")) {
                close(at);
            }
            at = end + 1;
        }
        // The last operation has no following definition to close it.
        close(text.size());
    }
    return out;
}

}  // namespace

std::string_view named(std::string_view name) {
    // Built once, on the first call; later calls only look names up.
    static const std::map<std::string_view, std::string_view> all = split();
    auto it = all.find(name);
    if (it == all.end()) {
        // A view need not end in a null byte, hence the explicit length.
        std::fprintf(stderr, "pelko: no operation %.*s is compiled in\n",
                     static_cast<int>(name.size()), name.data());
        std::abort();
    }
    return it->second;
}

}  // namespace cli::hub::operations
