/*
 * Compares `lines_named` and `keeps_alive` with what Beast says about the very same head, so the
 * expected values are computed by Beast instead of written out. `head_of` builds that head from
 * name and value pairs, and both tests run a table of such heads through it. A new row needs only
 * its lines, since no expected result goes with it.
 */
#include "http/head_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hub::http {
namespace {

namespace bh = beast::http;

RequestHead head_of(unsigned version,
                    const std::vector<std::pair<std::string, std::string>>& lines) {
    RequestHead head{bh::verb::post, "/graphql", version};
    for (const auto& [name, value] : lines) {
        // `insert` adds a line even when the name is there already. With `set`, "ORIGIN" would
        // replace "Origin" and no head here would have a repeated name.
        head.insert(name, value);
    }
    return head;
}

// The same lines Beast's own look-ups find: how many, and the first in the
// order they came, for names with a code and without.
TEST(HeadLines, FindWhatBeastsLookUpsFind) {
    // Names differ in case and some repeat: in the fourth head origin counts 2 and its first value
    // is "a". "pelko-actorx" must not count as "pelko-actor", of which it is only an extension.
    const std::vector<std::vector<std::pair<std::string, std::string>>> heads = {
        {},
        {{"Host", "h"}},
        {{"Host", "h"}, {"Content-Type", "application/json"}, {"content-length", "3"}},
        {{"Origin", "a"}, {"host", "h"}, {"ORIGIN", "b"}},
        {{"Pelko-Actor", "agent"}, {"x-other", "1"}, {"pelko-actor", "user"}},
        {{"pelko-actorx", "agent"}, {"Authorization", "Bearer t"}},
        {{"Connection", "close"}, {"Cookie", "a=1"}, {"cookie", "b=2"}},
    };
    const bh::field fields[] = {bh::field::host,         bh::field::origin,
                                bh::field::content_type, bh::field::authorization,
                                bh::field::cookie,       bh::field::connection};
    for (const auto& lines : heads) {
        const auto head = head_of(11, lines);
        for (const auto field : fields) {
            SCOPED_TRACE(std::string(bh::to_string(field)) + " of " + std::to_string(lines.size()));
            const auto found = lines_named(head, field);
            EXPECT_EQ(found.count, head.count(field));
            const auto first = head.find(field);
            EXPECT_EQ(found.first,
                      first == head.end() ? std::string_view() : std::string_view(first->value()));
        }
        // This name has no `bh::field` code, so it is looked up by its text.
        const auto actor = lines_named(head, std::string_view("pelko-actor"));
        EXPECT_EQ(actor.count, head.count("pelko-actor"));
        const auto first = head.find("pelko-actor");
        EXPECT_EQ(actor.first,
                  first == head.end() ? std::string_view() : std::string_view(first->value()));
    }
}

TEST(HeadLines, KeepAliveAsBeastTellsIt) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> lines = {
        {},
        {{"Connection", "close"}},
        {{"Connection", "keep-alive"}},
        {{"Connection", "Upgrade, close"}},
        {{"connection", "upgrade"}},
    };
    // The default differs by version: without a Connection line, 1.1 keeps the connection and 1.0
    // does not.
    for (const unsigned version : {10u, 11u}) {
        for (const auto& l : lines) {
            const auto head = head_of(version, l);
            SCOPED_TRACE(std::to_string(version) + (l.empty() ? "" : " " + l.front().second));
            EXPECT_EQ(keeps_alive(head), head.keep_alive());
        }
    }
}

}  // namespace
}  // namespace hub::http
