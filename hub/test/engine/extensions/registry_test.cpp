/*
 * Checks the extension registry and the switching rules as plain calls, with no hub or database.
 * Stored key texts pass through on_set to become the set of extensions that are on; plan then
 * weighs a wanted switch against that set and gives the keys to change or a refusal, which display
 * puts into words. The helpers keep the tables short by turning texts into keys and sets, and a
 * plan into one comparable line. Rules that plan cannot reach with the present entries are tested
 * by calling turn_on, needed_by and display directly.
 */
#include "engine/extensions/registry.hpp"

#include <gtest/gtest.h>

namespace hub::engine::extensions {
namespace {

// Meant for texts that are registry keys; the failure message names the text that was not.
Key key(std::string_view text) {
    auto k = Key::parse(text);
    EXPECT_TRUE(k.has_value()) << text;
    return *k;
}

// Takes the vector by value so that a call can pass a braced list of the stored texts.
OnSet on_of(std::vector<std::string> stored) {
    return on_set(registry(), stored);
}

// Makes both halves of the variant comparable with one string: a plan for projects gives "changes:
// projects", an empty plan gives "changes:" with no space after it, and a refusal starts with
// "refused: ".
std::string outcome(const std::variant<std::vector<Key>, switching::Refusal>& planned) {
    if (const auto* refusal = std::get_if<switching::Refusal>(&planned)) {
        return "refused: " + switching::display(*refusal);
    }
    std::string out = "changes:";
    for (Key k : std::get<std::vector<Key>>(planned)) {
        out += " ";
        out += k.text();
    }
    return out;
}

TEST(ExtensionRegistry, ListsFifteenInOrderWithSettings) {
    std::vector<std::string> keys;
    for (const Entry& e : registry()) {
        keys.emplace_back(e.key.text());
        EXPECT_EQ(e.setting, "extensions." + std::string(e.key.text()));
    }
    // The order counts as well as the content: the API lists extensions in it, and its test picks
    // entries by position.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "map", "projects", "writing", "secrets", "integrations", "people", "money",
                        "history", "health", "documents", "reminders", "assistant_sessions",
                        "wardrobe", "library", "model_gateway"}));
    // The route is spelled with a hyphen and the key with an underscore, so one cannot stand in
    // for the other.
    EXPECT_EQ(key("model_gateway").entry().navigation->route, "/model-gateway");
    EXPECT_EQ(key("model_gateway").entry().needs, std::vector<Key>{key("secrets")});
}

TEST(ExtensionRegistry, ParsesOnlyTheExactKeyText) {
    EXPECT_EQ(Key::parse("projects")->entry().name, "Projects");
    // Parsing neither folds case nor trims spaces, and the hyphenated route spelling is no key.
    for (std::string_view refused : {"Projects", " projects", "projects ", "model-gateway", ""}) {
        EXPECT_FALSE(Key::parse(refused).has_value()) << '"' << refused << '"';
    }
}

TEST(ExtensionRegistry, OnSetDropsUnknownTextsAndAddsFixed) {
    OnSet on = on_of({"projects", "map", "not_a_key"});
    EXPECT_EQ(on, (OnSet{key("projects"), key("map"), key("integrations")}));
    // Fixed extensions come from the registry, so an empty store still yields integrations.
    EXPECT_EQ(on_of({}), OnSet{key("integrations")});
}

TEST(ExtensionRegistry, PlansSwitchesOrRefusesThem) {
    struct Case {
        const char* key;
        bool on;
        std::vector<std::string> stored;
        std::string expected;
    };
    // An unbuilt extension is refused in both directions, even when its key is stored as on.
    // Secrets is therefore refused as unbuilt although model_gateway, which needs it, is on.
    // Asking for the state that already holds is no refusal but an empty list of changes.
    const Case cases[] = {
        {"integrations", true, {}, "refused: Integrations is part of the engine and always on."},
        {"integrations", false, {}, "refused: Integrations is part of the engine and always on."},
        {"map", true, {}, "refused: Map is not built yet."},
        {"map", false, {"map"}, "refused: Map is not built yet."},
        // The extension itself is judged before its needs.
        {"model_gateway", true, {}, "refused: Model gateway is not built yet."},
        {"secrets", false, {"secrets", "model_gateway"}, "refused: Secrets is not built yet."},
        {"projects", true, {}, "changes: projects"},
        {"projects", true, {"projects"}, "changes:"},
        {"projects", false, {"projects"}, "changes: projects"},
        {"projects", false, {}, "changes:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.on ? " on" : " off"));
        EXPECT_EQ(outcome(switching::plan(registry(), on_of(c.stored), key(c.key), c.on)),
                  c.expected);
    }
}

TEST(ExtensionRegistry, NeedsAreFollowedOneLevelAndCountedInOrder) {
    // Called directly, since plan refuses model_gateway as unbuilt before it looks at needs. The
    // extension itself comes first, followed by what it needs and is still off.
    EXPECT_EQ(switching::turn_on(key("model_gateway").entry(), on_of({})),
              (std::vector<Key>{key("model_gateway"), key("secrets")}));
    EXPECT_EQ(switching::turn_on(key("model_gateway").entry(), on_of({"secrets"})),
              std::vector<Key>{key("model_gateway")});
    // Secrets is not on here, yet model_gateway is still listed: the question is who needs the
    // key, not whether the key is on.
    EXPECT_EQ(switching::needed_by(key("secrets"), on_of({"model_gateway"})),
              std::vector<Key>{key("model_gateway")});
    EXPECT_TRUE(switching::needed_by(key("secrets"), on_of({"secrets"})).empty());
}

TEST(ExtensionRegistry, NeededTextAgreesWithItsCount) {
    // Built by hand, because plan refuses both of these keys as unbuilt.
    switching::Refusal one = switching::Needed{key("secrets"), {key("model_gateway")}};
    EXPECT_EQ(switching::display(one),
              "Model gateway is on and needs Secrets. Set Model gateway off first.");
    // The names keep the order they are given in, not registry order, where Map would be first.
    // More than one name also turns "is" and "needs" into "are" and "need".
    switching::Refusal two =
        switching::Needed{key("projects"), {key("writing"), key("model_gateway"), key("map")}};
    EXPECT_EQ(switching::display(two),
              "Writing and Model gateway and Map are on and need Projects. Set Writing and Model "
              "gateway and Map off first.");
    auto e = Error::of_refusal(one).into_graphql();
    EXPECT_EQ(e.extensions.at("code"), "CONFLICT");
    // The error carries key texts for programs, while the message uses the display names.
    EXPECT_EQ(e.extensions.at("neededBy"), (boost::json::array{"model_gateway"}));
    auto off = Error::of_off(key("projects")).into_graphql();
    EXPECT_EQ(off.message, "Projects is off. Set it on in Settings.");
    EXPECT_EQ(off.extensions.at("code"), "CONFLICT");
}

}  // namespace
}  // namespace hub::engine::extensions
