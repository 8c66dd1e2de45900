// JSON that carries a secret: wiped in place, or made on memory that is
// zeroed when the value frees it.

#include "fleet/credentials/secret_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <functional>
#include <string>

#include "testing/memory.hpp"

namespace hub::fleet::credentials::secret {
namespace {

namespace json = boost::json;
using pelko::testing::copies_in_memory;

// A value handed on and dropped, as the engine drops an answer's: however
// it held the secret, nothing of it is left.
TEST(WipedStorage, LeavesNoCopyOfASecretOnceTheValueIsFreed) {
    const std::string masked = pelko::testing::masked_marker(40);
    // The secret inside a longer text, so that the allocator's own use of
    // a freed block's first bytes would not hide a copy.
    const auto text = [&masked] {
        json::string out(wiped_storage());
        out.reserve(200);
        out.append(std::string(80, 'x'));
        for (char c : masked) {
            out.push_back(static_cast<char>(c ^ pelko::testing::kMask));
        }
        out.append(std::string(80, 'y'));
        return out;
    };
    struct Case {
        const char* name;
        std::function<json::value()> make;
    };
    const Case cases[] = {
        {"a text", [&] { return json::value(text()); }},
        {"a member of an object on it",
         [&] {
             json::object answer(wiped_storage());
             answer.emplace("key", json::object{{"id", "k"}});
             answer.emplace("secret", text());
             return json::value(std::move(answer));
         }},
        {"a copy of the value",
         [&] {
             const json::value first(text());
             return json::value(first);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            json::value held = c.make();
            EXPECT_EQ(copies_in_memory(masked), 1u);
        }
        EXPECT_EQ(copies_in_memory(masked), 0u);
    }
}

}  // namespace
}  // namespace hub::fleet::credentials::secret
