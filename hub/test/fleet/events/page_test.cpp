/*
 * Tests the two halves of paging: the cursor text that marks a place by time and id, and the cut
 * that turns one read of rows into a page. Cursors must survive a round trip and have exactly one
 * accepted spelling, while the cut must tell whether more rows follow.
 */
#include "fleet/events/page.hpp"

#include <gtest/gtest.h>

namespace hub::fleet::events::page {
namespace {

using namespace std::chrono_literals;

const pg::Uuid example_id = *pg::Uuid::parse("019b2222-3333-7444-8555-666677778888");
const StoredTime example_at{1797336000123456us};  // 2026-12-15T12:00:00.123456Z

TEST(Cursor, WritesAndReadsTheCanonicalForm) {
    // The parts are the kind's prefix, the time in microseconds since 1970, and the id as 32
    // lower-case hex digits without hyphens.
    EXPECT_EQ(encode_cursor(CursorKind::Event, example_at, example_id),
              "e1.1797336000123456.019b2222333374448555666677778888");
    auto place =
        decode_cursor(CursorKind::Event, "e1.1797336000123456.019b2222333374448555666677778888");
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->at, example_at);
    EXPECT_EQ(place->id, example_id);
    // One day and one microsecond before 1970, so the count is negative: a leading minus must be
    // readable although a leading plus is refused.
    StoredTime before_1970{-86400000001us};
    auto back =
        decode_cursor(CursorKind::Audit, encode_cursor(CursorKind::Audit, before_1970, example_id));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at, before_1970);
}

TEST(Cursor, RefusesEverythingButTheCanonicalFormOfItsKind) {
    // Nearly all of these are the valid cursor above with one thing changed. The overflow row is
    // larger than a signed 64-bit count can hold and must be refused, not wrapped or clamped. The
    // rows after it lack digits, an id, or everything.
    const char* refused[] = {
        "a1.1797336000123456.019b2222333374448555666677778888",      // audit, not event
        "e1.+1797336000123456.019b2222333374448555666677778888",     // plus sign
        "e1.01797336000123456.019b2222333374448555666677778888",     // leading zero
        "e1.1797336000123456.019B2222333374448555666677778888",      // upper case
        "e1.1797336000123456.019b2222-3333-7444-8555-666677778888",  // hyphens
        "e1.1797336000123456.019b2222333374448555666677778888x",     // trailing text
        "e1.99999999999999999999.019b2222333374448555666677778888",  // overflow
        "e1.-.019b2222333374448555666677778888",
        "e1..019b2222333374448555666677778888",
        "e1.1797336000123456",
        "e1.",
        "",
    };
    for (auto text : refused) {
        EXPECT_FALSE(decode_cursor(CursorKind::Event, text).has_value()) << text;
    }
}

TEST(SplitPage, CutsOneReadOfFirstPlusOneRows) {
    struct Case {
        std::size_t rows;
        std::size_t first;
        std::size_t kept;
        bool more;
    };
    // The caller reads one row more than the page holds. With 101 rows and a page of 100, the
    // extra row only proves that more follow and is dropped; exactly 100 rows means the end.
    const Case cases[] = {{101, 100, 100, true}, {100, 100, 100, false}, {0, 5, 0, false}};
    for (const auto& c : cases) {
        std::vector<int> rows(c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) {
            // Numbering the rows shows which ones were kept: for 101 rows the last item must be
            // 99, so the cut is at the back.
            rows[i] = static_cast<int>(i);
        }
        auto page = split_page(rows, c.first);
        EXPECT_EQ(page.items.size(), c.kept);
        EXPECT_EQ(page.has_more, c.more);
        // The case with no rows has no front or back to look at.
        if (!page.items.empty()) {
            EXPECT_EQ(page.items.front(), 0);
            EXPECT_EQ(page.items.back(), static_cast<int>(c.kept) - 1);
        }
    }
}

}  // namespace
}  // namespace hub::fleet::events::page
