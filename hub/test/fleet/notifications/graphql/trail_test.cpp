// The audit entries of channel changes: what a change records, and that an
// update records only what changed.

#include "fleet/notifications/graphql/trail.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace hub::fleet::notifications::graphql::trail {
namespace {

namespace bj = boost::json;
using namespace channels;

// Builds a channel with both its stored settings and the typed ones. The kind is derived from the
// settings, so the two cannot disagree. The id is fixed, so a before and an after node are the
// same channel. Without `templ` both templates stay unset.
ChannelNode node(std::string name, Settings settings,
                 std::optional<std::pair<std::string, std::string>> templ = std::nullopt) {
    Channel c;
    c.id = ChannelId::parse("0190d5a4-0000-7000-8000-000000000001").value();
    c.name = std::move(name);
    c.kind = kind_of(settings);
    c.settings = to_stored(settings);
    if (templ) {
        c.title_template = templ->first;
        c.body_template = templ->second;
    }
    // The settings may be moved only here, after kind_of and to_stored have read them.
    return ChannelNode{std::move(c), std::move(settings)};
}

const Settings kNtfy = NtfySettings{"https://ntfy.sh", 3, true};

// Compares one starting node with several later ones. Going from priority 3 to 4, for example,
// records just {"settings":{"priority":4}}, and a rename puts the new name in the message.
TEST(ChannelTrailTest, AnUpdateRecordsOnlyWhatChanged) {
    const ChannelNode before = node("Ops", kNtfy);
    const struct {
        std::string what;
        ChannelNode after;
        // The names of the secrets that were set, then of those that were cleared. The settings
        // hold no secret values, so comparing them cannot show that a topic was replaced; the
        // caller has to say so.
        Touched touched;
        std::string change;
        std::string message;
    } cases[] = {
        {"nothing", node("Ops", kNtfy), {}, "{}", "Notification channel Ops updated."},
        {"the priority",
         node("Ops", NtfySettings{"https://ntfy.sh", 4, true}),
         {},
         R"({"settings":{"priority":4}})",
         "Notification channel Ops updated."},
        {"the name",
         node("Pager", kNtfy),
         {},
         R"({"name":"Pager"})",
         "Notification channel Pager updated."},
        {"a template",
         node("Ops", kNtfy, std::pair{"{device}", "{check}"}),
         {},
         R"({"template":{"body":"{check}","title":"{device}"}})",
         "Notification channel Ops updated."},
        {"a token removed", node("Ops", NtfySettings{"https://ntfy.sh", 3, false}),
         Touched{{"topic"}, {"token"}},
         R"({"sealedCleared":["token"],"sealedSet":["topic"],"settings":{"tokenStored":false}})",
         "Notification channel Ops updated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const events::TrailEntry e = updated(before, c.after, c.touched);
        // Compared as text, so the order of the keys counts too: boost::json keeps them as they
        // were inserted.
        EXPECT_EQ(bj::serialize(e.change), c.change);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.action, events::AuditAction::Update);
        EXPECT_EQ(e.source, events::Source::Notification);
        EXPECT_EQ(e.target.id(), "0190d5a4-0000-7000-8000-000000000001");
    }
    const ChannelNode templated = node("Ops", kNtfy, std::pair{"t", "b"});
    // Removing the template is recorded as null, which keeps it apart from an unchanged template,
    // whose key is left out.
    EXPECT_EQ(bj::serialize(updated(templated, before, {}).change), R"({"template":null})");
}

// With no earlier state to compare, a creation lists its settings in full, with null for the
// missing template. The password shows up only as a name in sealedSet and as the passwordStored
// flag.
TEST(ChannelTrailTest, ACreationRecordsTheSettingsAndOnlyTheNamesOfItsSecrets) {
    const events::TrailEntry made = created(
        node(
            "Mail",
            EmailSettings{"m.example", 587, SmtpSecurity::Starttls, "u", "a@b.c", {"d@e.f"}, true}),
        Touched{{"password"}, {}});
    EXPECT_EQ(bj::serialize(made.change),
              R"({"kind":"email","name":"Mail","onByDefault":false,"sealedSet":["password"],)"
              R"("settings":{"from":"a@b.c","host":"m.example","passwordStored":true,"port":587,)"
              R"("security":"starttls","to":["d@e.f"],"username":"u"},"template":null})");
    EXPECT_EQ(made.message, "Notification channel Mail added.");
    // A deletion takes the stored channel alone and records its kind and name. The kind is ntfy
    // although the name is Mail, because node() takes it from the settings.
    const events::TrailEntry gone = deleted(node("Mail", kNtfy).channel);
    EXPECT_EQ(bj::serialize(gone.change), R"({"kind":"ntfy","name":"Mail"})");
    EXPECT_EQ(gone.message, "Notification channel Mail deleted.");
}

}  // namespace
}  // namespace hub::fleet::notifications::graphql::trail
