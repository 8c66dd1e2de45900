/*
 * Checks the rules that turn typed device fields into values to store, or into problems that pair
 * a field path with a sentence, without a hub or a database. The first tests cover single fields,
 * whose checks return one value or one problem. The settings checks and the two entry points,
 * validate_new_device and validate_change, return a list of problems instead, hence the error()[0]
 * in those tests. Sentences are compared in full, so rewording a rule means changing it here too.
 * Each test builds its own input and none depends on another.
 */
#include "fleet/devices/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::devices::rules {
namespace {

// Counts pieces, not bytes: repeat("é", 64) gives 64 characters but 128 bytes in UTF-8. Zero or a
// negative count gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Empty message: accepted.
struct TextCase {
    std::string input;
    std::string message;
};

TEST(DeviceRules, HostsAreAcceptedOrRefusedWithTheirSentence) {
    // Shared by three mistakes: a real port, brackets around an IPv6 address, and a zone suffix
    // such as %en0. A colon alone is not enough to refuse, as "::1" is accepted.
    const std::string port =
        "Enter only the host name or IP address, without a port. Set the SSH port under SSH.";
    const std::string labels =
        "Use letters, digits and hyphens in labels of 1 to 63 characters separated by dots; a "
        "label cannot start or end with a hyphen.";
    const std::string digits =
        "That is not a valid IP address, and a host name cannot end in digits only.";
    const std::string label63 = repeat("a", 63);
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + repeat("b", 61);
    // A closing dot is not counted towards the limit: host253 + "." has 254 bytes and passes.
    // host253 + "b" has 254 too, but its last label is then 62 long and still valid, so the length
    // rule is the one that refuses it.
    const std::vector<TextCase> cases = {
        {"::1", ""},
        {"fe80::1", ""},
        {"10.0.0.1", ""},
        {"  10.0.0.1 ", ""},
        {"nas.local.", ""},
        {"NAS-1.Example", ""},
        {host253, ""},
        {host253 + ".", ""},
        {host253 + "b", "The host name can be at most 253 characters."},
        {"", "Enter a host name or IP address."},
        {"   ", "Enter a host name or IP address."},
        {"[::1]", port},
        {"fe80::1%en0", port},
        {"10.0.0.1:22", port},
        {"nas:22", port},
        {"https://nas",
         "Enter only the host name or IP address, without http:// or another scheme."},
        {"nas/share", "Enter only the host name or IP address, without a path."},
        {"my nas", "The host cannot contain spaces."},
        {"-nas", labels},
        {"a..b", labels},
        {"nas_1", labels},
        {"10.0.0.256", digits},
        {"010.0.0.1", digits},
        {"1.2.3", digits},
    };
    for (const auto& c : cases) {
        auto got = text::host(c.input);
        if (c.message.empty()) {
            // Fatal on purpose: the lines below dereference the result, which needs a value.
            ASSERT_TRUE(got) << c.input << ": " << got.error().message;
            const auto first = c.input.find_first_not_of(' ');
            const auto last = c.input.find_last_not_of(' ');
            EXPECT_EQ(*got, c.input.substr(first, last - first + 1)) << "kept as typed";
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error().field, "host");
            EXPECT_EQ(got.error().message, c.message) << c.input;
        }
    }
}

TEST(DeviceRules, NamesCountCharactersAndRefuseHiddenOnesFirst) {
    const std::string length = "The name must be 1 to 64 characters.";
    const std::string hidden =
        "The name cannot contain control characters or text-direction marks.";
    const std::vector<TextCase> cases = {
        {repeat("é", 64), ""},
        {repeat("a", 65), length},
        {"    ", length},
        {"a\u200Fb", hidden},
        {"a\u200Bb", hidden},
        {"a\tb", hidden},
        {repeat("a", 35) + "\t" + repeat("a", 35), hidden},
    };
    for (const auto& c : cases) {
        auto got = name(c.input, "name");
        if (c.message.empty()) {
            EXPECT_TRUE(got) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error().message, c.message);
        }
    }
    // The second argument is the wording placed into the sentence, so one rule serves both devices
    // and sites.
    auto site = name(repeat("s", 65), "site name");
    ASSERT_FALSE(site);
    EXPECT_EQ(site.error().message, "The site name must be 1 to 64 characters.");
    EXPECT_EQ(*name("  web  ", "name"), "web");
}

TEST(DeviceRules, KindDefaultsToServer) {
    EXPECT_EQ(*kind(""), "server");
    // Trimming comes before the test for emptiness, so spaces alone also give the default instead
    // of a problem.
    EXPECT_EQ(*kind("   "), "server");
    EXPECT_EQ(*kind(" nas "), "nas");
    EXPECT_EQ(kind(repeat("k", 65)).error().message, "The kind must be at most 64 characters.");
}

TEST(DeviceRules, TagsAreTrimmedDeduplicatedAndBounded) {
    // Tags are trimmed before they are compared, so " a " is a duplicate of "a". The first
    // occurrence keeps its place.
    EXPECT_EQ(*tags({"a", " a ", "b"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*tags({}), std::vector<std::string>{});
    struct Case {
        std::vector<std::string> input;
        std::string message;
    };
    // The 33 equal tags would shrink to one, yet they are refused, so the limit applies to the
    // list as sent. Positions in the sentences start at 1, and an empty tag is a problem and is
    // not silently dropped.
    const std::vector<Case> cases = {
        {std::vector<std::string>(33, "x"), "A device can have at most 32 tags."},
        {{"a", ""}, "Tag 2 is empty."},
        {{"a", "b", repeat("t", 33)}, "Tag 3 is longer than 32 characters."},
        {{"a\u202Eb"}, "Tag 1 cannot contain control characters or text-direction marks."},
    };
    for (const auto& c : cases) {
        auto got = tags(c.input);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().field, "tags");
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(DeviceRules, UserNamesAreRequiredOnlyWhenTheProtocolIsOn) {
    // Two spaces count as no name. The missing port adds no second problem, since it falls back to
    // the default.
    SshSettingsInput on{.enabled = true, .port = std::nullopt, .username = "  "};
    auto refused = ssh_settings(on);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().size(), 1U);
    EXPECT_EQ(refused.error()[0].field, "ssh.username");
    EXPECT_EQ(refused.error()[0].message, "Enter the SSH user name.");

    SshSettingsInput off{.enabled = false, .port = std::nullopt, .username = ""};
    auto accepted = ssh_settings(off);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->port, 22);

    auto spaced = text::user_name("a b", false, "vnc.username", "VNC user name");
    EXPECT_EQ(spaced.error().message, "The VNC user name cannot contain spaces.");
    // Unlike SSH, VNC accepts a blank user name while it is turned on and stores it as no name.
    auto vnc = remote::vnc_settings(VncSettingsInput{true, std::nullopt, "   "});
    ASSERT_TRUE(vnc);
    EXPECT_FALSE(vnc->username);
    EXPECT_EQ(vnc->port, 5900);
}

TEST(DeviceRules, PortsOutsideTheirRangeNameTheProtocol) {
    struct Case {
        std::int32_t port;
        bool ok;
    };
    // Both ends are tested from both sides. Zero is an ordinary wrong number here and does not
    // stand for "use the default", and 65536 must be refused, not wrapped round to 0.
    for (const Case c : {Case{0, false}, Case{65536, false}, Case{1, true}, Case{65535, true}}) {
        // All three protocols are off, which shows that a given port is checked regardless. Being
        // off also permits the blank SSH user name, so the port is the first problem in the list.
        auto ssh = ssh_settings(SshSettingsInput{false, c.port, "", SshAuth::Password});
        auto rdp = remote::rdp_settings(RdpSettingsInput{.enabled = false, .port = c.port});
        auto vnc = remote::vnc_settings(VncSettingsInput{false, c.port, std::nullopt});
        EXPECT_EQ(bool(ssh), c.ok);
        EXPECT_EQ(bool(rdp), c.ok);
        EXPECT_EQ(bool(vnc), c.ok);
        if (!c.ok) {
            EXPECT_EQ(ssh.error()[0].message, "The SSH port must be between 1 and 65535.");
            EXPECT_EQ(rdp.error()[0].message, "The RDP port must be between 1 and 65535.");
            EXPECT_EQ(vnc.error()[0].message, "The VNC port must be between 1 and 65535.");
        }
    }
    EXPECT_EQ(remote::rdp_settings(RdpSettingsInput{})->port, 3389);
}

// The limit is inclusive: 255 characters pass and 256 do not. Blank text becomes an absent domain,
// not an empty one.
TEST(DeviceRules, DomainsAreBoundedAndSpacesOnlyMeanNone) {
    EXPECT_TRUE(remote::rdp_settings(RdpSettingsInput{.domain = repeat("d", 255)}));
    auto longer = remote::rdp_settings(RdpSettingsInput{.domain = repeat("d", 256)});
    EXPECT_EQ(longer.error()[0].message, "The domain can be at most 255 characters.");
    EXPECT_FALSE(remote::rdp_settings(RdpSettingsInput{.domain = "   "})->domain);
    EXPECT_EQ(remote::rdp_settings(RdpSettingsInput{.domain = "a b"}).error()[0].message,
              "The domain cannot contain spaces.");
}

TEST(DeviceRules, HardwareAddressesParseOrGiveTheirReason) {
    struct Case {
        std::string text;
        std::string shown;  // empty: refused with `error`
        // Most refused rows are malformed, so a row names its error just when it differs.
        MacAddressError error = MacAddressError::Malformed;
    };
    // Either separator works but not a mixture, and each of the six groups needs two digits. An
    // odd first byte marks a group address, as in 01 and ff; aa is even and passes. Accepted
    // addresses are shown in lower case with colons.
    const std::vector<Case> cases = {
        {"AA-BB-CC-DD-EE-10", "aa:bb:cc:dd:ee:10"},
        {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
        {"aa:bb:cc:dd:ee", ""},
        {"aa:bb:cc:dd:ee:ff:00", ""},
        {"aa:bb-cc:dd:ee:ff", ""},
        {"aabb.ccdd.eeff", ""},
        {"a:bb:cc:dd:ee:ff", ""},
        {"aa:bb::dd:ee:ff", ""},
        {"00:00:00:00:00:00", "", MacAddressError::AllZero},
        {"01:00:5e:00:00:01", "", MacAddressError::Group},
        {"ff:ff:ff:ff:ff:ff", "", MacAddressError::Group},
    };
    for (const auto& c : cases) {
        auto got = MacAddress::from_str(c.text);
        if (!c.shown.empty()) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(got->to_string(), c.shown);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
    auto spaced = remote::mac_address("  AA-BB-CC-DD-EE-FF ");
    // Two layers are checked: the outer result says the text was valid, the inner one that there
    // is an address at all, because blank text is valid and means none.
    ASSERT_TRUE(spaced && *spaced);
    EXPECT_EQ((*spaced)->to_string(), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(remote::mac_address("ff:ff:ff:ff:ff:ff").error().message,
              "a group address (multicast or broadcast) is not one network card");
}

TEST(DeviceRules, SessionLimitAndMetricsSourceDifferOnCreateAndChange) {
    // Zero is refused when creating, where leaving the field out already means no limit.
    for (std::int32_t limit : {0, 101, -1}) {
        NewDeviceInput create{.name = "a", .host = "nas", .session_limit = limit};
        auto refused = validate_new_device(create);
        ASSERT_FALSE(refused) << limit;
        EXPECT_EQ(refused.error()[0].field, "sessionLimit");
        EXPECT_EQ(refused.error()[0].message,
                  "Enter a number from 1 to 100, or leave it empty for no limit.");
    }
    for (std::int32_t limit : {1, 100}) {
        NewDeviceInput create{.name = "a", .host = "nas", .session_limit = limit};
        EXPECT_EQ(validate_new_device(create)->remote.session_limit, limit);
    }
    // In a change, a missing field means "leave as it is", so zero serves as the way to remove the
    // limit. Values above 100 are still refused.
    DeviceChangeInput clear{.session_limit = 0};
    EXPECT_TRUE(std::holds_alternative<Cleared>(validate_change(clear)->remote.session_limit));
    EXPECT_FALSE(validate_change(DeviceChangeInput{.session_limit = 101}));
    EXPECT_TRUE(std::holds_alternative<Unchanged>(
        validate_change(DeviceChangeInput{})->remote.session_limit));

    const std::string agent = "Install the agent to use it: enrolling it sets this source.";
    NewDeviceInput create{.name = "a", .host = "nas", .metrics_source = MetricsSource::Agent};
    EXPECT_EQ(validate_new_device(create).error()[0].message, agent);
    DeviceChangeInput change{.metrics_source = MetricsSource::Agent};
    EXPECT_EQ(validate_change(change).error()[0].message, agent);
    // An absent source stays absent in the change and is not replaced by a default, which would
    // overwrite the stored one.
    EXPECT_FALSE(validate_change(DeviceChangeInput{})->remote.metrics_source);
}

TEST(DeviceRules, ProblemsOfSeveralFieldsComeInFieldOrder) {
    // Checking must go on after the first problem to collect all three. Nested settings report a
    // dotted path, so the port appears as "rdp.port".
    NewDeviceInput input{
        .name = "", .host = "nas:22", .rdp = RdpSettingsInput{.enabled = false, .port = 0}};
    auto got = validate_new_device(input);
    ASSERT_FALSE(got);
    std::vector<std::string> fields;
    for (const auto& p : got.error()) {
        fields.push_back(p.field);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"name", "host", "rdp.port"}));
}

TEST(DeviceRules, ANewDeviceWithoutSettingsTakesTheDefaults) {
    auto got = validate_new_device(NewDeviceInput{.name = "a", .host = "nas", .kind = ""});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, "server");
    EXPECT_EQ(got->ssh, (SshSettings{false, 22, "", SshAuth::PrivateKey}));
    // Compares with default-constructed settings, so this ties the validator to the defaults of
    // the types. The values themselves are spelled out in the createDevice test in
    // remote_test.cpp.
    EXPECT_EQ(got->remote.rdp, RdpSettings{});
    EXPECT_EQ(got->remote.vnc, VncSettings{});
    EXPECT_EQ(got->remote.transfer, TransferPolicy{});
}

TEST(DeviceRules, ChangesKeepTheStateOfEachPart) {
    // A blank address in a change asks for removal and is not treated as malformed.
    auto cleared = validate_change(DeviceChangeInput{.mac_address = " "});
    EXPECT_TRUE(std::holds_alternative<Cleared>(cleared->remote.mac_address));
    // An empty RemoteChange stands for nothing to do. If a cleared field compared equal to it, the
    // removal could not be told from no change.
    EXPECT_NE(cleared->remote, RemoteChange{});
    EXPECT_EQ(validate_change(DeviceChangeInput{})->remote, RemoteChange{});

    auto host = validate_change(DeviceChangeInput{.host = "192.168.1.20"});
    // ip() has a value just when the change carries a host that is itself an address; a name such
    // as "nas" or a missing host gives none.
    ASSERT_TRUE(host->ip());
    EXPECT_EQ(host->ip()->to_string(), "192.168.1.20");
    EXPECT_FALSE(validate_change(DeviceChangeInput{.host = "nas"})->ip());
    EXPECT_FALSE(validate_change(DeviceChangeInput{})->ip());
}

TEST(DeviceRules, AWakeRelayMustBeAnSshDeviceOfTheSite) {
    const SiteId site = SiteId::make();
    Device relay;
    relay.site_id = site;
    relay.ssh.enabled = true;
    EXPECT_TRUE(remote::wake_relay(relay, site));
    EXPECT_EQ(remote::wake_relay(std::nullopt, site).error().message, "There is no such device.");
    // SSH is still on at this point, so the differing site is the sole reason for refusal. This
    // relies on make() returning a new id on each call.
    EXPECT_EQ(remote::wake_relay(relay, SiteId::make()).error().message,
              "Choose a device at this site.");
    // Switched off after the site checks, so that each refusal here has one cause.
    relay.ssh.enabled = false;
    EXPECT_EQ(remote::wake_relay(relay, site).error().message,
              "Turn on SSH for this device first: the relay wakes devices over SSH.");
    EXPECT_EQ(remote::wake_relay(relay, site).error().field, "deviceId");
}

}  // namespace
}  // namespace hub::fleet::devices::rules
