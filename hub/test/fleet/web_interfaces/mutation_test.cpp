// The web interface mutations through the API: what each stores, answers
// and records, their refusals, and their behaviour side by side.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/store/rows.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::web_interfaces {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;

// Every mutation that answers an interface selects these same fields in this order, so two answers
// can be compared as serialized text.
constexpr const char* kFields = "{ id deviceId label url openIn pinnedFingerprintSha256 pinnedAt }";

// The cast to unsigned char matters because toupper is undefined for a negative char value.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Puts a colon before each pair but the first: "aabbcc" becomes "aa:bb:cc". With an odd number of
// digits the last group would hold a single digit, as substr stops at the end of the text.
std::string colon_pairs(std::string_view digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out += (i == 0 ? "" : ":") + std::string(digits.substr(i, 2));
    }
    return out;
}

// Gives each test a hub with one site and one device, nas_. The helpers send real GraphQL
// documents, data() and failure() take the answers apart, and sql() reads as the owner what was
// stored.
class WebInterfaceChanges : public test_support::SignedInApi {
  protected:
    // The site and the device go straight into the database, not through the API. The tests rely
    // on this leaving no audit entry behind, since one of them expects audits() to be empty.
    void SetUp() override {
        SignedInApi::SetUp();
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
        nas_ = inv::add_device(db(), site_, "nas");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // Every audit entry as "action target_type change", oldest first.
    std::string audits() {
        // string_agg over no rows is null, so coalesce turns an empty log into an empty text.
        // Entries of the same instant are put in order by their id.
        return sql(
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || change::text, "
            "' | ' order by at, id), '') from events.audit_log");
    }

    // A check with a whole stored configuration of its type.
    ids::CheckId add_check(std::string_view name, checks::config::CheckConfig config) {
        // The row is inserted directly, so no mutation is recorded for it. Type and configuration
        // come from the hub's own conversion functions, which keeps the row in the form the hub
        // reads back. The values are quoted because the statement is put together as text.
        const ids::CheckId id = ids::CheckId::make();
        db().run_sql(Login::Owner,
                     "insert into checks.checks (id, device_id, type, name, status, config) "
                     "values (" +
                         inv::quoted(id.to_string()) + ", " + inv::quoted(nas_.to_string()) + ", " +
                         inv::quoted(config.type().sql()) + ", " + inv::quoted(name) + ", 'up', " +
                         inv::quoted(json::serialize(checks::store::rows::stored_config(config))) +
                         "::jsonb)");
        return id;
    }
    // The URL is stored as given, with no trimming or checking, so a test can set up a check whose
    // URL has spaces around it or a user part.
    ids::CheckId http_check(std::string_view name, std::string url) {
        checks::config::HttpConfig http;
        http.url = std::move(url);
        return add_check(name, checks::config::CheckConfig{std::move(http)});
    }

    // An empty bearer stands for the signed-in operator; the token test passes its own. A refusal
    // is still a JSON answer and is handed back, so what fails here is an answer without JSON.
    asio::awaitable<json::value> ask(std::string document, json::object variables,
                                     std::string bearer = {}) {
        auto answer = co_await hub_.post(std::move(document), std::move(variables),
                                         test_support::Headers(bearer.empty() ? bearer_ : bearer));
        EXPECT_FALSE(answer.json.is_null()) << answer.body;
        co_return answer.json;
    }

    // `input` is the JSON text of a WebInterfaceInput.
    asio::awaitable<json::value> create(std::string device, std::string input) {
        // The input travels as a variable. A field left out of the text stays absent and a null
        // stays null, so tests can send either form.
        json::object vars{{"d", device}, {"i", json::parse(input)}};
        co_return co_await ask(std::string("mutation($d: ID!, $i: WebInterfaceInput!) { "
                                           "createWebInterface(deviceId: $d, input: $i) ") +
                                   kFields + " }",
                               std::move(vars));
    }
    asio::awaitable<json::value> update(std::string id, std::string input) {
        json::object vars{{"id", id}, {"i", json::parse(input)}};
        co_return co_await ask(std::string("mutation($id: ID!, $i: WebInterfaceInput!) { "
                                           "updateWebInterface(id: $id, input: $i) ") +
                                   kFields + " }",
                               std::move(vars));
    }
    // The answer is the bare id, so the document has no selection of fields; dismiss works the
    // same way.
    asio::awaitable<json::value> remove(std::string id) {
        json::object vars{{"id", id}};
        co_return co_await ask("mutation($id: ID!) { deleteWebInterface(id: $id) }",
                               std::move(vars));
    }
    asio::awaitable<json::value> accept(std::string check) {
        json::object vars{{"c", check}};
        co_return co_await ask(
            std::string("mutation($c: ID!) { acceptWebInterfaceSuggestion(checkId: $c) ") +
                kFields + " }",
            std::move(vars));
    }
    asio::awaitable<json::value> dismiss(std::string check) {
        json::object vars{{"c", check}};
        co_return co_await ask("mutation($c: ID!) { dismissWebInterfaceSuggestion(checkId: $c) }",
                               std::move(vars));
    }
    // The fingerprint is sent unchanged, which lets tests try short, upper-case and
    // colon-separated forms.
    asio::awaitable<json::value> pin(std::string id, std::string fingerprint) {
        json::object vars{{"id", id}, {"f", fingerprint}};
        co_return co_await ask(
            std::string("mutation($id: ID!, $f: String!) { "
                        "acceptWebCertificate(id: $id, fingerprintSha256: $f) ") +
                kFields + " }",
            std::move(vars));
    }

    // The answer's one field, failing the test on an error.
    static const json::value& data(const json::value& answer, std::string_view field) {
        // The function returns a reference, so the null it gives after a failure has to outlive
        // the call. On success the reference points into the answer, so a caller that goes on
        // using the result must keep the answer in a variable.
        static const json::value none;
        if (answer.as_object().contains("errors") || !answer.at("data").is_object()) {
            ADD_FAILURE() << json::serialize(answer);
            return none;
        }
        return answer.at("data").at(field);
    }

    // "CODE: message", then " [field: message]" for each field problem.
    static std::string failure(const json::value& answer) {
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return "";
        }
        // The first error alone is read. A refused id, for instance, gives "VALIDATION: Some input
        // is not valid. [id: That id is not valid.]".
        const auto& error = answer.at("errors").at(0);
        std::string out = std::string(error.at("extensions").at("code").as_string()) + ": " +
                          std::string(error.at("message").as_string());
        if (const auto* fields = error.at("extensions").as_object().if_contains("fields")) {
            for (const auto& f : fields->as_array()) {
                out += " [" + std::string(f.at("field").as_string()) + ": " +
                       std::string(f.at("message").as_string()) + "]";
            }
        }
        return out;
    }

    // Strings come out without quotes and everything else as JSON, so a null field reads "null",
    // which the pin checks compare against.
    static std::string text(const json::value& v) {
        return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
    }

    ids::SiteId site_;
    ids::DeviceId nas_;
};

TEST_F(WebInterfaceChanges, CreatesEqualUrlsInCreationOrderEachWithItsAuditEntry) {
    std::string first_id;
    with_hub([&]() -> asio::awaitable<void> {
        // The subscription is made before the first mutation, so that the signal sent by the
        // create is there for try_recv.
        auto signals = hub_.bus().subscribe();
        auto first = co_await create(nas_.to_string(),
                                     R"({"label":"NAS","url":"https://nas.example:5001/ui"})");
        const json::value& made = data(first, "createWebInterface");
        first_id = text(made.at("id"));
        EXPECT_EQ(json::serialize(made),
                  R"({"id":")" + first_id + R"(","deviceId":")" + nas_.to_string() +
                      R"(","label":"NAS","url":"https://nas.example:5001/ui","openIn":"PELKO_TAB",)"
                      R"("pinnedFingerprintSha256":null,"pinnedAt":null})");
        EXPECT_TRUE(signals.try_recv().has_value());
        // A null label falls back to the host without its port, "nas.example", and the spaces
        // around the URL are dropped. A null openIn gives the same PELKO_TAB as leaving it out
        // does.
        auto second = co_await create(
            nas_.to_string(),
            R"({"label":null,"url":" https://nas.example:5001/ui ","openIn":null})");
        EXPECT_EQ(text(data(second, "createWebInterface").at("label")), "nas.example");
        auto third = co_await create(
            nas_.to_string(), R"({"url":"https://nas.example:5001/ui","openIn":"SYSTEM_BROWSER"})");
        EXPECT_EQ(text(data(third, "createWebInterface").at("openIn")), "SYSTEM_BROWSER");
        // All three interfaces have one URL, so creating does not merge equal URLs. The list has
        // to come back in creation order.
        auto listed = co_await post("{ device(id: \"" + nas_.to_string() +
                                    "\") { webInterfaces { label url openIn } } }");
        EXPECT_EQ(
            json::serialize(listed.at("data").at("device").at("webInterfaces")),
            R"([{"label":"NAS","url":"https://nas.example:5001/ui","openIn":"PELKO_TAB"},)"
            R"({"label":"nas.example","url":"https://nas.example:5001/ui","openIn":"PELKO_TAB"},)"
            R"({"label":"nas.example","url":"https://nas.example:5001/ui","openIn":"SYSTEM_BROWSER"}])");
    });
    EXPECT_EQ(sql("select string_agg(open_in, ',' order by created_at, id) from "
                  "web_interfaces.interfaces"),
              "pelko_tab,pelko_tab,system_browser");
    EXPECT_EQ(sql("select change::text from events.audit_log order by at, id limit 1"),
              R"({"label": "NAS", "openIn": "pelko_tab", "origin": "https://nas.example:5001", )"
              R"("interfaceId": ")" +
                  first_id + R"("})");
    // The join has no condition, but with a single device it gives one row for each entry. The
    // target of each is the device, not the interface.
    EXPECT_EQ(
        sql("select string_agg(a.action || ' ' || a.target_type || ' ' || "
            "(a.target_id = d.id::text)::text, ',') from events.audit_log a, devices.devices d"),
        "create device true,create device true,create device true");
    EXPECT_EQ(
        sql("select string_agg(message || ' ' || (device_id = " + inv::quoted(nas_.to_string()) +
            ")::text || ' ' || source || ' ' || severity, ',' order by at, id) from "
            "events.event_log"),
        "Web interface NAS added. true device info,Web interface nas.example added. true "
        "device info,Web interface nas.example added. true device info");
}

TEST_F(WebInterfaceChanges, ReadsAnIdInEveryFormAUuidIsWrittenIn) {
    std::string bare = nas_.to_string();
    std::erase(bare, '-');
    // Upper case, no hyphens, braces and the urn prefix all name the same device. The answers and
    // the stored rows have to carry the usual lower-case form with hyphens.
    const std::vector<std::string> forms = {upper(nas_.to_string()), bare,
                                            "{" + nas_.to_string() + "}",
                                            "urn:uuid:" + nas_.to_string()};
    with_hub([&]() -> asio::awaitable<void> {
        for (const std::string& form : forms) {
            auto made = co_await create(form, R"({"url":"https://nas.lan/"})");
            EXPECT_EQ(text(data(made, "createWebInterface").at("deviceId")), nas_.to_string())
                << form;
        }
    });
    EXPECT_EQ(sql("select count(*) from web_interfaces.interfaces where device_id = " +
                  inv::quoted(nas_.to_string())),
              "4");
}

TEST_F(WebInterfaceChanges, RefusesBadIdsFirstThenInputThenMissingRecords) {
    // This check exists but is not of the HTTP type. Accepting or dismissing it has to give the
    // same answer as an id that belongs to no check at all.
    const ids::CheckId tcp = add_check("tcp", checks::config::CheckConfig{checks::config::Tcp{22}});
    const std::string nobody = ids::DeviceId::make().to_string();
    const std::string none = ids::WebInterfaceId::make().to_string();
    const std::string good = R"({"url":"https://nas.example/"})";
    // Two faults in one input: the scheme is ftp, and the JSON escape \t becomes a real tab in the
    // label. Both have to be reported in one answer.
    const std::string bad = R"({"url":"ftp://nas.example/","label":"a\tb"})";
    const std::string refused_url =
        "VALIDATION: Some input is not valid. [url: The URL must start with http:// or "
        "https://.] [label: The label cannot contain control characters or text-direction "
        "marks.]";
    with_hub([&]() -> asio::awaitable<void> {
        // The three calls to create pin down the order of the checks. A bad id hides the bad
        // input, bad input hides the unknown device, and the device is looked up once both are in
        // order.
        EXPECT_EQ(failure(co_await create("nas", bad)),
                  "VALIDATION: Some input is not valid. [deviceId: That id is not valid.]");
        EXPECT_EQ(failure(co_await create(nobody, bad)), refused_url);
        EXPECT_EQ(failure(co_await create(nobody, good)), "NOT_FOUND: No such device.");
        EXPECT_EQ(failure(co_await update("x", bad)),
                  "VALIDATION: Some input is not valid. [id: That id is not valid.]");
        EXPECT_EQ(failure(co_await update(none, bad)), refused_url);
        EXPECT_EQ(failure(co_await update(none, good)), "NOT_FOUND: No such web interface.");
        EXPECT_EQ(failure(co_await remove("x")),
                  "VALIDATION: Some input is not valid. [id: That id is not valid.]");
        EXPECT_EQ(failure(co_await remove(none)), "NOT_FOUND: No such web interface.");
        for (const std::string& check : {std::string("x"), tcp.to_string(), none}) {
            const std::string expected =
                check == "x"
                    ? "VALIDATION: Some input is not valid. [checkId: That id is not valid.]"
                    : "NOT_FOUND: No such HTTP check.";
            EXPECT_EQ(failure(co_await accept(check)), expected) << check;
            EXPECT_EQ(failure(co_await dismiss(check)), expected) << check;
        }
        EXPECT_EQ(failure(co_await pin("x", "zz")),
                  "VALIDATION: Some input is not valid. [id: That id is not valid.]");
        // Here the order differs from the other mutations: "zz" is no fingerprint, yet the answer
        // is about the missing interface, so the record is looked up before the fingerprint is
        // judged.
        EXPECT_EQ(failure(co_await pin(none, "zz")), "NOT_FOUND: No such web interface.");
    });
    EXPECT_EQ(sql("select count(*) from web_interfaces.interfaces"), "0");
    EXPECT_EQ(sql("select count(*) from web_interfaces.dismissed"), "0");
    EXPECT_EQ(audits(), "");
}

TEST_F(WebInterfaceChanges, AnUpdateKeepsThePinOnlyWithinItsOrigin) {
    struct Case {
        std::string url;
        bool keeps;
        std::string additions;  // of the audit entry, beyond the interface's fields
    };
    // An origin is scheme, host and port. A new path or query, or another letter case in the host,
    // stays within it and the pin survives. Moving from port 5001 to 5002 leaves it, and so does
    // going from https to http on the same port.
    const std::vector<Case> cases = {
        {"https://nas.lan:5001/b", true, R"({"previousLabel": "NAS"})"},
        {"https://NAS.lan:5001/a?x", true, R"({"previousLabel": "NAS"})"},
        {"https://nas.lan:5002/", false,
         R"({"pinDropped": true, "previousLabel": "NAS", "previousOrigin": "https://nas.lan:5001"})"},
        {"http://nas.lan:5001/", false,
         R"({"pinDropped": true, "previousLabel": "NAS", "previousOrigin": "https://nas.lan:5001"})"},
    };
    // Lower-case hexadecimal digits without colons come back unchanged, so the same text serves
    // for sending and comparing.
    const std::string print = std::string(64, 'c');
    with_hub([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            // Each case starts from an interface of its own, so a pin dropped in one case has no
            // bearing on the next. The queries below pick out its rows by the interface id.
            auto made = co_await create(nas_.to_string(),
                                        R"({"label":"NAS","url":"https://nas.lan:5001/a"})");
            const std::string id = text(data(made, "createWebInterface").at("id"));
            auto pinned = co_await pin(id, print);
            const std::string at = text(data(pinned, "acceptWebCertificate").at("pinnedAt"));
            const json::object fields{
                {"label", "Storage"}, {"url", c.url}, {"openIn", "SYSTEM_BROWSER"}};
            const std::string changed_input = json::serialize(fields);
            auto changed = co_await update(id, changed_input);
            const json::value& after = data(changed, "updateWebInterface");
            EXPECT_EQ(text(after.at("url")), c.url);
            EXPECT_EQ(text(after.at("label")), "Storage");
            EXPECT_EQ(text(after.at("openIn")), "SYSTEM_BROWSER");
            EXPECT_EQ(text(after.at("pinnedFingerprintSha256")), c.keeps ? print : "null") << c.url;
            EXPECT_EQ(text(after.at("pinnedAt")), c.keeps ? at : "null") << c.url;
            // The row in the pins table has to go as well; a pin merely left out of the answer
            // would fail here.
            EXPECT_EQ(sql("select count(*) from web_interfaces.pins where interface_id = " +
                          inv::quoted(id)),
                      c.keeps ? "1" : "0");
            // The minus operator takes the four named fields out of the change, so what remains is
            // exactly what this update adds. previousOrigin and pinDropped appear when the origin
            // changes, previousLabel in all four cases.
            EXPECT_EQ(sql("select (change - 'interfaceId' - 'origin' - 'label' - 'openIn')::text "
                          "from events.audit_log where action = 'update' and "
                          "change->>'interfaceId' = " +
                          inv::quoted(id)),
                      c.additions)
                << c.url;
        }
    });
}

TEST_F(WebInterfaceChanges, AnUpdateWithTheSameValuesIsStillRecorded) {
    with_hub([&]() -> asio::awaitable<void> {
        const std::string input = R"({"label":"NAS","url":"https://nas.lan/a"})";
        auto made = co_await create(nas_.to_string(), input);
        const std::string id = text(data(made, "createWebInterface").at("id"));
        // The input is the very one the interface was made with. The update still has to leave an
        // audit entry and an event, but with no previous label or origin, since neither changed.
        auto same = co_await update(id, input);
        EXPECT_EQ(text(data(same, "updateWebInterface").at("label")), "NAS");
    });
    // The ? operator asks whether the key is present at all, so a previous value stored as null
    // would also show up as true.
    EXPECT_EQ(sql("select string_agg(action || ' ' || (change ? 'previousLabel')::text || ' ' || "
                  "(change ? 'previousOrigin')::text, ',' order by at, id) from events.audit_log"),
              "create false false,update false false");
    EXPECT_EQ(sql("select message from events.event_log order by at desc, id desc limit 1"),
              "Web interface NAS updated.");
}

TEST_F(WebInterfaceChanges, DeletesWithItsPinAndAnswersTheIdAsSent) {
    const ids::CheckId check = http_check("ui", "https://nas.lan/");
    std::string id;
    with_hub([&]() -> asio::awaitable<void> {
        auto made = co_await create(nas_.to_string(), R"({"url":"https://nas.lan/"})");
        id = text(data(made, "createWebInterface").at("id"));
        // data() is called here for its check alone: it fails the test if the pin or the dismissal
        // was refused.
        data(co_await pin(id, std::string(64, 'd')), "acceptWebCertificate");
        data(co_await dismiss(check.to_string()), "dismissWebInterfaceSuggestion");
        // The upper-case id finds the interface and is echoed letter for letter, while the audit
        // entry below has the lower-case form.
        auto removed = co_await remove(upper(id));
        EXPECT_EQ(text(data(removed, "deleteWebInterface")), upper(id));
        EXPECT_EQ(failure(co_await remove(id)), "NOT_FOUND: No such web interface.");
    });
    // The pin goes with its interface. The dismissal belongs to the check and not to the
    // interface, so that row has to remain although both have the same URL.
    EXPECT_EQ(sql("select count(*) from web_interfaces.interfaces"), "0");
    EXPECT_EQ(sql("select count(*) from web_interfaces.pins"), "0");
    EXPECT_EQ(sql("select count(*) from web_interfaces.dismissed"), "1");
    EXPECT_EQ(sql("select change::text || ' ' || target_id from events.audit_log where action = "
                  "'delete'"),
              R"({"interfaceId": ")" + id + R"("} )" + nas_.to_string());
    EXPECT_EQ(sql("select message from events.event_log order by at desc, id desc limit 1"),
              "Web interface deleted.");
}

TEST_F(WebInterfaceChanges, AcceptingASuggestionMakesOneInterfaceAndThenFindsIt) {
    // The spaces and the capital letter are there on purpose: the URL is trimmed but keeps
    // "Router", while the label made from the host is lower-case and has no port.
    const ids::CheckId router = http_check("router", " https://Router.lan:8443/admin ");
    const ids::CheckId plain = http_check("plain", "http://nas.lan/");
    const ids::CheckId user = http_check("user", "https://admin@nas.lan/");
    with_hub([&]() -> asio::awaitable<void> {
        auto first = co_await accept(router.to_string());
        const json::value& made = data(first, "acceptWebInterfaceSuggestion");
        EXPECT_EQ(text(made.at("url")), "https://Router.lan:8443/admin");
        EXPECT_EQ(text(made.at("label")), "router.lan");
        EXPECT_EQ(text(made.at("openIn")), "PELKO_TAB");
        // A second acceptance, with the id in capitals, has to return the interface already made;
        // comparing the serialized text covers every selected field, the id included.
        auto again = co_await accept(upper(router.to_string()));
        EXPECT_EQ(json::serialize(data(again, "acceptWebInterfaceSuggestion")),
                  json::serialize(made));

        // An interface the operator keeps under another spelling of the URL.
        auto kept = co_await create(
            nas_.to_string(),
            R"({"label":"Mine","url":"http://NAS.lan:80/","openIn":"SYSTEM_BROWSER"})");
        const std::string kept_id = text(data(kept, "createWebInterface").at("id"));
        auto found = co_await accept(plain.to_string());
        const json::value& same = data(found, "acceptWebInterfaceSuggestion");
        EXPECT_EQ(text(same.at("id")), kept_id);
        EXPECT_EQ(text(same.at("label")), "Mine");
        EXPECT_EQ(text(same.at("openIn")), "SYSTEM_BROWSER");

        // A URL with a user part gets the same refusal as one with another scheme, and no
        // interface is made for it.
        EXPECT_EQ(failure(co_await accept(user.to_string())),
                  "VALIDATION: Some input is not valid. [url: The URL must start with http:// "
                  "or https://.]");
        // None of the three checks is offered any more: two have an interface with their URL, and
        // the third is the one whose URL was just refused.
        auto offered = co_await post("{ device(id: \"" + nas_.to_string() +
                                     "\") { webInterfaceSuggestions { checkId } } }");
        EXPECT_EQ(json::serialize(offered.at("data").at("device").at("webInterfaceSuggestions")),
                  "[]");
    });
    EXPECT_EQ(sql("select count(*) from web_interfaces.interfaces"), "2");
    // Each acceptance that succeeds is recorded, and created tells whether it made the interface
    // or found one. The refused check leaves no entry.
    EXPECT_EQ(sql("select string_agg((change->>'checkId') || ' ' || (change->>'created'), ',' "
                  "order by at, id) from events.audit_log where action = 'accept'"),
              router.to_string() + " true," + router.to_string() + " false," + plain.to_string() +
                  " false");
    EXPECT_EQ(sql("select string_agg(message, ',' order by at, id) from events.event_log where "
                  "message like '%from a check.'"),
              "Web interface router.lan accepted from a check.,Web interface router.lan accepted "
              "from a check.,Web interface Mine accepted from a check.");
}

TEST_F(WebInterfaceChanges, ConcurrentAcceptancesOfOneUrlMakeOneInterface) {
    const ids::CheckId a = http_check("a", "https://nas.lan/ui");
    // The same URL as that of the first check: the scheme and the host ignore case, and 443 is the
    // default port of https. The path has to be equal as written.
    const ids::CheckId b = http_check("b", "HTTPS://NAS.lan:443/ui");
    with_hub([&]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator runs both requests at the same time and resumes once both have answered,
        // so neither can count on the other being finished.
        auto [first, second] = co_await (accept(a.to_string()) && accept(b.to_string()));
        EXPECT_EQ(data(first, "acceptWebInterfaceSuggestion").at("id"),
                  data(second, "acceptWebInterfaceSuggestion").at("id"));
    });
    EXPECT_EQ(sql("select count(*) from web_interfaces.interfaces"), "1");
    // Which of the two makes the interface is not fixed. Sorting by the value itself instead of by
    // time gives "false,true" whoever comes first.
    EXPECT_EQ(sql("select string_agg(change->>'created', ',' order by change->>'created') from "
                  "events.audit_log"),
              "false,true");
}

TEST_F(WebInterfaceChanges, DismissingTwiceKeepsTheFirstInstantAndRecordsBoth) {
    const ids::CheckId check = http_check("ui", "https://nas.lan/");
    with_hub([&]() -> asio::awaitable<void> {
        // An interface with the URL of the check already exists, and the check can be dismissed
        // all the same.
        data(co_await create(nas_.to_string(), R"({"url":"https://nas.lan/"})"),
             "createWebInterface");
        auto first = co_await dismiss(upper(check.to_string()));
        EXPECT_EQ(text(data(first, "dismissWebInterfaceSuggestion")), upper(check.to_string()));
        const std::string at = sql("select dismissed_at::text from web_interfaces.dismissed");
        // Moving the clock by an hour makes an overwritten instant visible; with the clock
        // standing still both dismissals would carry the same time.
        clock_.advance(std::chrono::hours(1));
        auto second = co_await dismiss(check.to_string());
        EXPECT_EQ(text(data(second, "dismissWebInterfaceSuggestion")), check.to_string());
        EXPECT_EQ(sql("select dismissed_at::text from web_interfaces.dismissed"), at);
    });
    // A dismissal is recorded as an update of the device. The filter leaves out the create entry,
    // and the check id is in its usual form although the first request had it in capitals.
    EXPECT_EQ(sql("select string_agg(action || ' ' || change::text || ' ' || target_id, ',' order "
                  "by at, id) from events.audit_log where action = 'update'"),
              "update {\"checkId\": \"" + check.to_string() + "\", \"dismissed\": true} " +
                  nas_.to_string() + ",update {\"checkId\": \"" + check.to_string() +
                  "\", \"dismissed\": true} " + nas_.to_string());
}

TEST_F(WebInterfaceChanges, AcceptsACertificateOnlyForAnHttpsInterface) {
    // Half capitals and half small letters, so that the comparison with lower shows the capitals
    // being turned into small letters and the rest left alone.
    const std::string digits = std::string(32, 'A') + std::string(32, 'f');
    const std::string lower = std::string(32, 'a') + std::string(32, 'f');
    with_hub([&]() -> asio::awaitable<void> {
        auto plain = co_await create(nas_.to_string(), R"({"url":"http://nas.lan/"})");
        const std::string http_id = text(data(plain, "createWebInterface").at("id"));
        // Two refusals on the same http interface: 64 digits are refused for the scheme, while 63
        // digits are refused for their form. The form is therefore judged before the scheme.
        EXPECT_EQ(failure(co_await pin(http_id, digits)),
                  "VALIDATION: Some input is not valid. [fingerprintSha256: Only an https "
                  "interface has a certificate to accept.]");
        EXPECT_EQ(failure(co_await pin(http_id, digits.substr(1))),
                  "VALIDATION: Some input is not valid. [fingerprintSha256: Enter 64 hexadecimal "
                  "digits, with or without colons between byte pairs.]");

        auto secure = co_await create(nas_.to_string(), R"({"url":"https://nas.lan/"})");
        const std::string id = text(data(secure, "createWebInterface").at("id"));
        // 64 digits in 32 pairs joined by colons; the answer has them without colons and in lower
        // case.
        auto pinned = co_await pin(id, colon_pairs(digits));
        EXPECT_EQ(text(data(pinned, "acceptWebCertificate").at("pinnedFingerprintSha256")), lower);
        clock_.advance(std::chrono::minutes(5));
        // A second acceptance replaces the first pin without any removal in between. The query
        // after the hub part then finds the new fingerprint alone, together with the operator who
        // accepted it.
        auto replaced = co_await pin(id, std::string(64, '0'));
        EXPECT_EQ(text(data(replaced, "acceptWebCertificate").at("pinnedFingerprintSha256")),
                  std::string(64, '0'));
        auto listed = co_await post("{ device(id: \"" + nas_.to_string() +
                                    "\") { webInterfaces { pinnedFingerprintSha256 } } }");
        EXPECT_EQ(json::serialize(listed.at("data").at("device").at("webInterfaces")),
                  R"([{"pinnedFingerprintSha256":null},{"pinnedFingerprintSha256":")" +
                      std::string(64, '0') + R"("}])");
    });
    EXPECT_EQ(sql("select fingerprint_sha256 || ' ' || (accepted_by = " +
                  inv::quoted(test_support::test_operator_id) + ")::text from web_interfaces.pins"),
              std::string(64, '0') + " true");
    // The pins table keeps the latest fingerprint, but the audit log has both in order. Likewise
    // there is one event for each acceptance, hence the count of 2; the refused attempts on the
    // http interface add none.
    EXPECT_EQ(sql("select string_agg(change->>'fingerprint', ',' order by at, id) from "
                  "events.audit_log where action = 'accept'"),
              lower + "," + std::string(64, '0'));
    EXPECT_EQ(sql("select count(*) from events.event_log where message = 'Certificate of web "
                  "interface nas.lan accepted.'"),
              "2");
}

TEST_F(WebInterfaceChanges, AFailedAuditWriteLeavesNoInterfaceAndNoSignal) {
    // Without this right the create fails at its audit entry. The two zero counts below then show
    // that the interface and its event share the fate of that entry.
    db().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
    with_hub([&]() -> asio::awaitable<void> {
        auto signals = hub_.bus().subscribe();
        auto answer = co_await create(nas_.to_string(), R"({"url":"https://nas.lan/"})");
        EXPECT_EQ(failure(answer), "INTERNAL: Something went wrong on the hub.");
        // A signal here would tell listeners of a change that was not stored.
        EXPECT_FALSE(signals.try_recv().has_value());
    });
    EXPECT_EQ(sql("select count(*) from web_interfaces.interfaces"), "0");
    EXPECT_EQ(sql("select count(*) from events.event_log"), "0");
}

TEST_F(WebInterfaceChanges, AKeyMayDoAllButPinAndAReadTokenNothing) {
    // Two checks are needed because one is accepted and the other dismissed, and their URLs differ
    // from those of the interfaces made below.
    const ids::CheckId check = http_check("ui", "https://nas.lan/ui");
    const ids::CheckId other = http_check("other", "https://nas.lan/other");
    with_hub([&]() -> asio::awaitable<void> {
        auto key = co_await hub_.issue(
            test_support::TokenRequest(access::AccessKind::ApiKey, access::AccessScope::Write));
        auto reader = co_await hub_.issue(
            test_support::TokenRequest(access::AccessKind::ApiKey, access::AccessScope::Read));
        auto made = co_await create(nas_.to_string(), R"({"url":"https://nas.lan/"})");
        const std::string id = text(data(made, "createWebInterface").at("id"));
        // The order matters for the second loop: update and certificate need the interface to
        // exist, so its deletion comes last.
        const std::vector<std::pair<std::string, std::string>> documents = {
            {"createWebInterface", "mutation { createWebInterface(deviceId: \"" + nas_.to_string() +
                                       "\", input: {url: \"https://a.lan/\"}) { id } }"},
            {"updateWebInterface", "mutation { updateWebInterface(id: \"" + id +
                                       "\", input: {url: \"https://nas.lan/x\"}) { id } }"},
            {"acceptWebInterfaceSuggestion", "mutation { acceptWebInterfaceSuggestion(checkId: \"" +
                                                 check.to_string() + "\") { id } }"},
            {"dismissWebInterfaceSuggestion",
             "mutation { dismissWebInterfaceSuggestion(checkId: \"" + other.to_string() + "\") }"},
            {"acceptWebCertificate", "mutation { acceptWebCertificate(id: \"" + id +
                                         "\", fingerprintSha256: \"" + std::string(64, 'e') +
                                         "\") { id } }"},
            {"deleteWebInterface", "mutation { deleteWebInterface(id: \"" + id + "\") }"},
        };
        // The read token goes first. Its requests have to leave everything as it was, since the
        // same documents are sent again with the write key and need the interface and both checks.
        for (const auto& [field, document] : documents) {
            // A key never reaches the certificate, whatever its scope.
            const std::string expected =
                field == "acceptWebCertificate"
                    ? "FORBIDDEN: This token cannot do that. Sign in to the hub to do it."
                    : "FORBIDDEN: This token may only read.";
            auto refused = co_await ask(document, {}, reader.bearer());
            EXPECT_EQ(failure(refused), expected) << field;
        }
        for (const auto& [field, document] : documents) {
            auto answer = co_await ask(document, {}, key.bearer());
            if (field == "acceptWebCertificate") {
                EXPECT_EQ(failure(answer),
                          "FORBIDDEN: This token cannot do that. Sign in to the hub to do it.");
            } else {
                // The loop needs no expected text for each mutation: data() fails on an error, and
                // a null answer fails here.
                EXPECT_FALSE(data(answer, field).is_null()) << field;
            }
        }
    });
    EXPECT_EQ(sql("select count(*) from web_interfaces.pins"), "0");
    // The first create is the operator's own. The key adds create, update, accept, update and
    // delete, the second update being the dismissal. The refused pin and the whole round of the
    // read token leave no entry.
    EXPECT_EQ(sql("select string_agg(action, ',' order by at, id) from events.audit_log"),
              "create,create,update,accept,update,delete");
}

}  // namespace
}  // namespace hub::fleet::web_interfaces
