// The release and build tools carried out.

#include <fmt/format.h>

#include "mcp/run/sets.hpp"

namespace cli::mcp::run {
namespace {

// Log lines a call gives when `limit` is absent, and the most it may ask for.
constexpr std::int64_t log_lines_default = 200;
constexpr std::int64_t log_lines_most = 500;

// The hub does the paging: size and cursor go to it as `page` read them, and `paged` shapes the
// connection it returns.
Got<json::Object> releases_list(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    json::Object vars;
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    auto got = send(hub, "McpReleases", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    return paged("releases", nodes(*got, "/releases"));
}

Got<json::Object> publishing(const hub::Client& hub) {
    return sent_as(hub, "McpReleasePublishing", json::Object{}, "publishing", "/releasePublishing");
}

Got<json::Object> build_log(const hub::Client& hub, const json::Object& args) {
    const std::int64_t limit = integer(args, "limit").value_or(log_lines_default);
    // A limit out of range is refused rather than cut down, so the caller never takes a shortened
    // answer for the one it asked for.
    if (limit < 1 || limit > log_lines_most) {
        return std::unexpected(fmt::format("limit must be 1 to {} lines.", log_lines_most));
    }
    // One line more than asked for tells whether the log goes on.
    json::Object vars;
    vars.insert("id", *text(args, "job"));
    // The cursor is a line's sequence number, not a count of lines. Without one, null is sent; a
    // given 0 is still passed on as 0.
    const auto after = integer(args, "after");
    vars.insert("after", after ? json::Value(*after) : json::Value(nullptr));
    vars.insert("first", limit + 1);
    auto got = send(hub, "McpBuildLog", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Array lines;
    if (const json::Value* all = json::find(*got, "/buildJobLog"); all && all->if_array()) {
        lines = *all->if_array();
    }
    // With a limit of 200 the hub is asked for 201 lines. If 201 come, the extra one is dropped
    // and the log goes on; if exactly 200 come, this was the end.
    const bool more = lines.size() > static_cast<std::size_t>(limit);
    if (more) {
        lines.resize(static_cast<std::size_t>(limit));
    }
    json::Object out;
    // Must come after the cut and before `lines` is moved out. Earlier it would name the dropped
    // line, and the next call could skip it; later there would be nothing left to read.
    json::Value last = lines.empty() ? json::Value(nullptr) : at(lines.back(), "/sequence");
    out.insert("lines", std::move(lines));
    // `nextAfter` appears only when more lines were seen, so its absence tells the caller to stop.
    // Lines a running build writes later are reached by giving the last line's sequence as
    // `after`.
    if (more) {
        out.insert("nextAfter", std::move(last));
    }
    return out;
}

Got<json::Object> release_create(const hub::Client& hub, const json::Object& args) {
    json::Object vars;
    vars.insert("version", *text(args, "version"));
    vars.insert("commit", *text(args, "commit"));
    // `version`, `commit` and `targets` are dereferenced without a test, so they must be present
    // by the time this runs. Their content is left to the hub.
    vars.insert("targets", *list(args, "targets"));
    return sent_as(hub, "McpCreateRelease", std::move(vars), "release", "/createRelease");
}

Got<json::Object> build_cancel(const hub::Client& hub, const json::Object& args) {
    json::Object vars;
    vars.insert("id", *text(args, "job"));
    return sent_as(hub, "McpCancelBuildJob", std::move(vars), "job", "/cancelBuildJob");
}

}  // namespace

// Picks the function for the tool; only `publishing` needs no arguments. `build_cancel` is run by
// the last return, which a tool added to the enum without a case would also reach, so give each
// new one its case.
Got<json::Object> releases(ReleaseTool tool, const json::Object& args, const hub::Client& hub) {
    switch (tool) {
        case ReleaseTool::list:
            return releases_list(hub, args);
        case ReleaseTool::publishing:
            return publishing(hub);
        case ReleaseTool::build_log:
            return build_log(hub, args);
        case ReleaseTool::create:
            return release_create(hub, args);
        case ReleaseTool::build_cancel:
            break;
    }
    return build_cancel(hub, args);
}

}  // namespace cli::mcp::run
