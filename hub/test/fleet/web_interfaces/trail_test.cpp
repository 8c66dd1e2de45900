// The audit entries of web interface changes: what each records, and the
// origin it writes for an address, against node's URL.

#include "fleet/web_interfaces/graphql/trail.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/web_interfaces/suggestion.hpp"
#include "testing/node.hpp"

namespace hub::fleet::web_interfaces::graphql {
namespace {

namespace json = boost::json;

devices::Device nas_device() {
    devices::Device d;
    d.id = DeviceId::make();
    d.name = "nas";
    return d;
}

WebInterface interface(std::string label, std::string url, bool pinned = false) {
    WebInterface i;
    i.id = WebInterfaceId::make();
    i.device = DeviceId::make();
    i.label = std::move(label);
    i.url = std::move(url);
    if (pinned) {
        i.pin = Pin{*fingerprint::CertificateFingerprint::parse(std::string(64, 'A')), {}};
    }
    return i;
}

std::string keys(const json::value& change) {
    std::string out;
    for (const auto& member : change.as_object()) {
        out += (out.empty() ? "" : " ") + std::string(member.key());
    }
    return out;
}

TEST(WebInterfaceTrail, OriginsAndUrlsAgreeWithNode) {
    const std::vector<std::string> addresses = {
        "HTTPS://Router.Example:443/admin?x",
        "http://10.0.0.2:8080/",
        "https://nas.example:5001/ui",
        "http://[2001:DB8::1]:80/a",
        "https://xn--bcher-kva.example/",
        "https://Bücher.example/",
        "http://NAS.lan:80/",
        "http://nas.lan",
        "https://host/a/",
        "https://host/a",
        "not a url",
    };
    json::array asked;
    for (const std::string& a : addresses) {
        asked.push_back(json::object{{"input", a}, {"base", nullptr}});
    }
    auto output = pelko::testing::run_node_file(
        std::string(PELKO_SOURCE_DIR) + "/libs/url/test/node_url.cjs", json::serialize(asked));
    ASSERT_TRUE(output.has_value()) << "node did not run";
    const json::array verdicts = json::parse(*output).as_array();
    ASSERT_EQ(verdicts.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const json::value& v = verdicts[i];
        const std::string theirs = v.is_null() ? "" : std::string(v.at("origin").as_string());
        EXPECT_EQ(trail::origin(addresses[i]), theirs) << addresses[i];
        for (std::size_t j = 0; j < addresses.size(); ++j) {
            const json::value& w = verdicts[j];
            const bool same = !v.is_null() && !w.is_null() && v.at("href") == w.at("href");
            EXPECT_EQ(suggestion::same_url(addresses[i], addresses[j]), same)
                << addresses[i] << " = " << addresses[j];
        }
    }
}

TEST(WebInterfaceTrail, EveryEntryIsFiledUnderTheDevice) {
    const devices::Device nas = nas_device();
    const WebInterface ui = interface("NAS", "https://nas.example:5001/ui");
    const CheckId check = CheckId::make();
    const std::vector<events::TrailEntry> all = {
        trail::added(ui, nas),
        trail::updated(Updated{ui, ui}, nas),
        trail::deleted(ui.id, nas),
        trail::suggestion_accepted(ui, nas, check, true),
        trail::certificate_accepted(interface("NAS", "https://nas.example/", true), nas),
        trail::suggestion_dismissed(check, nas),
    };
    const std::vector<std::string> messages = {
        "Web interface NAS added.",
        "Web interface NAS updated.",
        "Web interface deleted.",
        "Web interface NAS accepted from a check.",
        "Certificate of web interface NAS accepted.",
        "Web interface suggestion dismissed.",
    };
    const std::vector<events::AuditAction> actions = {
        events::AuditAction::Create, events::AuditAction::Update, events::AuditAction::Delete,
        events::AuditAction::Accept, events::AuditAction::Accept, events::AuditAction::Update};
    const std::vector<std::string> details = {
        "interfaceId origin label openIn",
        "interfaceId origin label openIn",
        "interfaceId",
        "interfaceId origin label openIn checkId created",
        "interfaceId origin label openIn fingerprint",
        "checkId dismissed",
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        const events::TrailEntry& e = all[i];
        EXPECT_EQ(e.message, messages[i]);
        EXPECT_EQ(e.action, actions[i]) << messages[i];
        EXPECT_EQ(keys(e.change), details[i]) << messages[i];
        EXPECT_EQ(e.target.kind, events::AuditTarget::Kind::Device);
        EXPECT_EQ(e.target.uuid.bytes, nas.id.bytes);
        ASSERT_TRUE(e.device.has_value());
        EXPECT_EQ(e.device->name, "nas");
        EXPECT_EQ(e.severity, events::Severity::Info);
        EXPECT_EQ(e.source, events::Source::Device);
    }
    EXPECT_EQ(json::serialize(all[0].change),
              R"({"interfaceId":")" + ui.id.to_string() +
                  R"(","origin":"https://nas.example:5001","label":"NAS","openIn":"pelko_tab"})");
    EXPECT_EQ(all[4].change.at("fingerprint").as_string(), std::string(64, 'a'));
    EXPECT_EQ(all[5].change.at("dismissed"), true);
}

TEST(WebInterfaceTrail, AnUpdateRecordsWhatItChangedOfOriginLabelAndPin) {
    struct Case {
        std::string before_url, before_label;
        bool pinned;
        std::string after_url, after_label;
        bool keeps_pin;
        std::string additions;  // JSON of the keys beyond `fields`
    };
    const std::vector<Case> cases = {
        {"https://host/a", "A", false, "https://host/a", "B", false, R"({"previousLabel":"A"})"},
        {"https://host/a", "A", true, "https://host:8443/a", "A", false,
         R"({"pinDropped":true,"previousOrigin":"https://host"})"},
        {"https://host/a", "A", true, "https://HOST/b", "A", true, "{}"},
        {"https://host:443/a", "A", false, "https://host/a?q", "A", false, "{}"},
        {"::one::", "A", false, "::two::", "A", false, "{}"},
    };
    const devices::Device nas = nas_device();
    for (const Case& c : cases) {
        Updated change{interface(c.before_label, c.before_url, c.pinned), {}};
        change.current = change.previous;
        change.current.url = c.after_url;
        change.current.label = c.after_label;
        if (!c.keeps_pin) {
            change.current.pin.reset();
        }
        events::TrailEntry e = trail::updated(change, nas);
        json::object extra;
        for (const auto& member : e.change.as_object()) {
            const std::string_view k = member.key();
            if (k != "interfaceId" && k != "origin" && k != "label" && k != "openIn") {
                extra[k] = member.value();
            }
        }
        EXPECT_EQ(json::serialize(extra), c.additions) << c.before_url << " -> " << c.after_url;
        EXPECT_EQ(e.message, "Web interface " + c.after_label + " updated.");
    }
}

}  // namespace
}  // namespace hub::fleet::web_interfaces::graphql
