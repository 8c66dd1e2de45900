// The connection test's input: one fixed error for any value of the wrong
// shape, and the rules that turn a value into what is tested.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/sessions/graphql/connection_test.hpp"

namespace hub::fleet::sessions::graphql::connection_test {
namespace {

namespace json = boost::json;

// The text must be valid JSON, since json::parse throws on anything else; a failure returned from
// here is therefore about the shape. raw is a named, changeable value because parsing the input
// also wipes secrets in it.
std::expected<ConnectionTestInput, ::graphql::InputFailure> parse(const std::string& text) {
    json::value raw = json::parse(text);
    return ConnectionTestInput::parse(raw);
}

// "path: message" of each problem, or what the subject is.
std::vector<std::string> subject_of(const std::string& text) {
    auto input = parse(text);
    if (!input) {
        // The prefix keeps a fault of the first stage, the shape, apart from the field problems
        // that the second stage, into_subject(), reports.
        return {"shape: " + input.error().message};
    }
    // Turning the input into a subject uses it up, so input must not be read after this line.
    auto subject = std::move(*input).into_subject();
    if (!subject) {
        std::vector<std::string> out;
        // Problems keep the order they were reported in, and the cases compare whole lists: a bad
        // host together with a bad port has to give the host first.
        for (const auto& e : subject.error()) {
            out.push_back(e.field + ": " + e.message);
        }
        return out;
    }
    // The subject is one of three alternatives, tried in turn: saved SSH, form SSH, and then
    // desktop. The last is fetched with std::get, which throws if the subject holds something
    // else, so a new alternative needs its own branch.
    if (const auto* saved = std::get_if<SavedSsh>(&*subject)) {
        return {std::string("saved ssh") + (saved->secret ? " with a credential" : "")};
    }
    // A credential leaves no trace in this text: host nas with a password still reads "form ssh
    // nas:22".
    if (const auto* form = std::get_if<FormSsh>(&*subject)) {
        return {"form ssh " + form->host + ":" + std::to_string(form->port)};
    }
    const auto& desktop = std::get<DesktopSubject>(*subject);
    const std::string kind = desktop.kind == Desktop::Rdp ? "rdp" : "vnc";
    if (std::holds_alternative<devices::DeviceId>(desktop.target)) {
        // Says nothing of a password either, so the VNC case that sends one expects the same
        // "saved vnc" as if it had not.
        return {"saved " + kind};
    }
    const auto& form = std::get<FormDesktop>(desktop.target);
    return {"form " + kind + " " + form.host + ":" + std::to_string(form.port) +
            (form.security == devices::RdpSecurity::Rdp ? " rdp security" : "")};
}

TEST(ConnectionTestInputShape, ReplacesEveryShapeFaultByOneErrorAtInput) {
    // Besides wrong types and unknown names, a credential with both a password and a private key,
    // or with neither, counts as a shape fault. So does the port 1e3, which the JSON parser reads
    // as a floating-point number although its value is whole.
    const std::string faults[] = {
        R"(null)",
        R"("ssh")",
        R"({"host": "a", "ssh": {"enabled": true, "port": "22", "username": "u", "auth": "PASSWORD"}})",
        R"({"protocol": "TELNET", "host": "a"})",
        R"({"host": 7})",
        R"({"host": "a", "surprise": 1})",
        R"({"host": "a", "credential": {"password": "x", "privateKey": {"key": "k"}}})",
        R"({"host": "a", "credential": {}})",
        R"({"host": "a", "rdp": {"enabled": true, "port": 1e3, "username": "u"}})",
        R"({"host": "a", "ssh": {"port": 22}})",
    };
    for (const auto& text : faults) {
        SCOPED_TRACE(text);
        auto input = parse(text);
        ASSERT_FALSE(input.has_value());
        EXPECT_EQ(input.error().message,
                  "Failed to parse \"ConnectionTestInput\": the connection test input does not "
                  "have the expected shape.");
        // The comparison is on serialized text, so the order of members matters: code before
        // fields, and field before message.
        EXPECT_EQ(json::serialize(input.error().extensions),
                  R"({"code":"VALIDATION","fields":[{"field":"input","message":"Send deviceId, )"
                  R"(or host with optional settings for the protocol, and for SSH optionally a )"
                  R"(password or a private key as the credential."}]})");
    }
}

TEST(ConnectionTestInputShape, WipesTheSecretsOfTheValueItRead) {
    // Parsed here and not through the helper above, whose raw value is gone once it returns; this
    // test has to inspect the value after it was read.
    json::value raw = json::parse(R"({"host": "a", "credential": {"password": "hunter2"}})");
    ASSERT_TRUE(ConnectionTestInput::parse(raw).has_value());
    EXPECT_EQ(json::serialize(raw).find("hunter2"), std::string::npos) << json::serialize(raw);
}

TEST(ConnectionTestSubject, FollowsTheRulesOfEachProtocol) {
    const std::string other =
        "This field belongs to another protocol. Send ssh and credential with SSH, rdp and "
        "password with RDP, vnc and password with VNC.";
    const std::string host_error =
        "host: Enter a host name or IP address, without scheme, port or path.";
    const std::string port_error = "ssh.port: The SSH port must be between 1 and 65535.";
    // Well formed but tied to no stored device. That is enough here, because the subject is worked
    // out from the input alone; whether the device exists is settled elsewhere.
    const std::string id = "01900000-0000-7000-8000-0000000000d1";
    // Left without braces and without a port, so that a case can append its own. An explicit null
    // port is refused, whereas leaving out ssh altogether falls back to 22.
    const std::string ssh = R"("enabled": true, "username": "u", "auth": "PASSWORD")";
    // The limits are tried from both sides: ports 0 and 65536 are refused, and a host of 253
    // characters passes where 254 does not. Spaces around a host are trimmed first, so a host of
    // spaces alone is as bad as an invalid one.
    const struct {
        std::string input;
        std::vector<std::string> expected;
    } cases[] = {
        {R"({})",
         {"deviceId: Send deviceId to test a saved device, or host to test the form's values."}},
        {R"({"protocol": null, "host": "nas.lab"})", {"form ssh nas.lab:22"}},
        {R"({"host": "  198.51.100.7  "})", {"form ssh 198.51.100.7:22"}},
        {R"({"deviceId": ")" + id + R"(", "host": "nas"})",
         {"deviceId: Send deviceId alone, or host and its settings without deviceId."}},
        {R"({"deviceId": "nope"})", {"deviceId: That device id is not valid."}},
        {R"({"deviceId": ")" + id + R"("})", {"saved ssh"}},
        {R"({"deviceId": ")" + id + R"(", "credential": {"password": "pw"}})",
         {"saved ssh with a credential"}},
        {R"({"deviceId": ")" + id + R"(", "credential": {"password": " "}})",
         {"credential.password: Enter a value."}},
        {R"({"host": "nas", "rdp": {"enabled": true, "username": "u"}})", {"rdp: " + other}},
        {R"({"host": "nas", "password": {"password": "pw"}})", {"password: " + other}},
        {R"({"protocol": "VNC", "host": "nas", "ssh": {)" + ssh +
             R"(}, "rdp": {"enabled": true, "username": "u"}})",
         {"ssh: " + other, "rdp: " + other}},
        {R"({"host": "nas", "credential": {"password": "pw"}})", {"form ssh nas:22"}},
        {R"({"host": "nas", "ssh": {)" + ssh + R"(, "port": 0}})", {port_error}},
        {R"({"host": "nas", "ssh": {)" + ssh + R"(, "port": 65536}})", {port_error}},
        {R"({"host": "nas", "ssh": {)" + ssh + R"(, "port": null}})", {port_error}},
        {R"({"host": "nas", "ssh": {)" + ssh + R"(, "port": 2222}})", {"form ssh nas:2222"}},
        {R"({"host": "http://nas", "ssh": {)" + ssh + R"(, "port": 0}})", {host_error, port_error}},
        {R"({"host": "nas/x"})", {host_error}},
        {R"({"host": "   "})", {host_error}},
        {R"({"host": ")" + std::string(254, 'a') + R"("})", {host_error}},
        {R"({"host": ")" + std::string(253, 'a') + R"("})",
         {"form ssh " + std::string(253, 'a') + ":22"}},
        {R"({"protocol": "RDP", "host": "win", "password": {"password": "pw"}})",
         {"form rdp win:3389"}},
        {R"({"protocol": "RDP", "host": "win", "rdp": {"enabled": true, "username": "u", "security": "RDP", "port": 3390}})",
         {"form rdp win:3390 rdp security"}},
        {R"({"protocol": "VNC", "host": "mac"})", {"form vnc mac:5900"}},
        {R"({"protocol": "VNC", "host": "mac", "vnc": {"enabled": true, "port": 5901}})",
         {"form vnc mac:5901"}},
        {R"({"protocol": "VNC", "deviceId": ")" + id + R"(", "password": {"password": "pw"}})",
         {"saved vnc"}},
        {R"({"protocol": "RDP", "deviceId": ")" + id + R"("})", {"saved rdp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(subject_of(c.input), c.expected);
    }
}

}  // namespace
}  // namespace hub::fleet::sessions::graphql::connection_test
