// On a database whose own collation is ICU's language order, every name
// the inventory sorts still comes back in byte order, the order the hub's
// cursors and in-memory ranking assume.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/devices/graphql/standing/ranking.hpp"
#include "fleet/devices/page.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/maintenance/store.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/database.hpp"

namespace hub::fleet::devices {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;

// Random names mixing cases, accents, other scripts and punctuation.
std::vector<std::string> random_names(int count) {
    const std::vector<std::string> pieces = {"a",  "B", "b", "Z", "é", "É", "ß", "ö", "Ω", "д",
                                             "中", "-", "_", " ", "1", "ü", "A", "z", "😀", "."};
    std::mt19937 random(20261219);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 6);
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < count) {
        std::string name = "n";
        for (int i = length(random); i > 0; --i) {
            name += pieces[piece(random)];
        }
        if (std::find(out.begin(), out.end(), name) == out.end()) {
            out.push_back(name);
        }
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(ByteOrder, HoldsOnADatabaseCollatedByIcu) {
    pelko::testing::TestDatabase db("TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
    ASSERT_EQ(test_support::migrate(db.owner_url()), "");
    const auto names = random_names(120);
    const SiteId site = inv::add_site(db, "b", "10.1.0.0/16");
    inv::add_site(db, "B", "10.2.0.0/16");
    inv::add_site(db, "a", "10.3.0.0/16");
    inv::DeviceSeed tagged;
    tagged.tags = {"b", "B", "a", "é", "E"};
    for (const std::string& name : names) {
        inv::add_device(db, site, name, name == names.front() ? tagged : inv::DeviceSeed());
    }
    for (std::string window : {"b", "B", "a"}) {
        inv::add_window(db, window, "UTC", R"({"kind":"manual"})", false, {{"tag", "x"}});
    }
    std::vector<std::string> bytes = names;
    std::sort(bytes.begin(), bytes.end());
    const auto collated = lines(db.query_text(
        Login::Owner, "select string_agg(name, E'\\n' order by name) from devices.devices"));
    ASSERT_NE(collated, bytes)
        << "the database's own order must differ for the test to mean anything";
    const auto in_c = lines(db.query_text(
        Login::Owner,
        "select string_agg(name, E'\\n' order by name collate \"C\") from devices.devices"));
    ASSERT_EQ(in_c, bytes);

    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto all = co_await list(*pool);
        PELKO_CO_ASSERT(all.has_value());
        std::vector<std::string> listed;
        for (const Device& d : *all) {
            listed.push_back(d.name);
            if (d.name == names.front()) {
                EXPECT_EQ(d.tags, (std::vector<std::string>{"B", "E", "a", "b", "é"}));
            }
        }
        EXPECT_EQ(listed, bytes);

        // The in-memory ranking and the database's page agree on the order.
        auto ranked =
            graphql::standing::ranking::arrange(*all, graphql::DeviceSort::Status, {}, {});
        std::vector<std::string> by_rank;
        for (const auto& r : ranked) {
            by_rank.push_back(r.device.name);
        }
        EXPECT_EQ(by_rank, bytes);
        std::vector<std::string> paged;
        std::optional<std::string> after;
        // Named: GCC 12 destroys an aggregate made inside a co_await twice.
        const DeviceFilter everyone{};
        for (int round = 0; round < 20; ++round) {
            auto page = co_await store::list(*pool, everyone, after, 17);
            PELKO_CO_ASSERT(page.has_value());
            for (const Device& d : page->devices) {
                paged.push_back(d.name);
            }
            if (!page->has_next) {
                break;
            }
            // Through the cursor text, as a client hands it back.
            after = *page::decode_cursor(page::encode_cursor(page->devices.back().name));
        }
        EXPECT_EQ(paged, bytes);

        auto sites = co_await store::list_sites(*pool);
        PELKO_CO_ASSERT(sites.has_value() && sites->size() == 3U);
        EXPECT_EQ((*sites)[0].name, "B");
        EXPECT_EQ((*sites)[1].name, "a");
        auto tags = co_await store::tags(*pool);
        EXPECT_EQ(*tags, (std::vector<std::string>{"B", "E", "a", "b", "é"}));
        auto windows = co_await maintenance::store::all(*pool);
        PELKO_CO_ASSERT(windows.has_value() && windows->size() == 3U);
        EXPECT_EQ((*windows)[0].name, "B");
        pool->close();
    });
}

}  // namespace
}  // namespace hub::fleet::devices
