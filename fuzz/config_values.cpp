// The PELKO_ settings: the input is an environment, one NAME=VALUE entry per
// line, read as the hub reads its own at start; the whole input is also read
// as one network list, origin and host:port value. Settings that read write
// back to the same values; a refused origin never shows its user part.

#include <string>

#include "config.hpp"
#include "support/check.hpp"

namespace {

using namespace hub;
using pelko::fuzz::require;

// The comma goes in only once out holds text, so the result has no leading or trailing separator.
// An empty vector gives an empty string, which is why environment() leaves an empty deny list
// unwritten.
std::string joined(const std::vector<config::Network>& networks) {
    std::string out;
    for (const auto& n : networks) {
        out += (out.empty() ? "" : ",") + config::to_string(n);
    }
    return out;
}

void network_list(std::string_view text) {
    auto read = config::networks("PELKO_PROBE_DENY", text);
    if (!read) {
        // Only faults of the entries themselves may refuse a list here; another error kind fails
        // the run.
        const auto kind = read.error().kind;
        require(kind == config::Error::Kind::Network || kind == config::Error::Kind::EmptyNetwork,
                "a network list is refused for its entries", text);
        return;
    }
    require(!read->empty(), "a network list that reads names a network", text);
    for (const auto& n : *read) {
        require(n.prefix >= 0 && n.prefix <= (n.address.is_v4() ? 32 : 128),
                "a prefix fits its address", config::to_string(n));
    }
    // The first read may tidy the text, so the rule is set on the second: the written form must
    // give equal networks in the same order and number.
    auto again = config::networks("PELKO_PROBE_DENY", joined(*read));
    require(again && *again == *read, "networks read back from their text", joined(*read));
}

void origin(std::string_view text) {
    auto read = config::origin::canonical("PELKO_PUBLIC_ORIGIN", text);
    if (read) {
        require(*read == text, "a canonical origin is kept as written", text);
        require(text.starts_with("https://") || text.starts_with("http://"),
                "an origin names its scheme", text);
        require(text.find('@') == std::string_view::npos, "an origin has no user part", text);
        return;
    }
    require(read.error().kind == config::Error::Kind::Origin && !read.error().reason.empty(),
            "a refused origin says why", text);
    const auto scheme = text.find("://");
    const auto at = text.rfind('@');
    if (scheme != std::string_view::npos && at != std::string_view::npos && at > scheme + 3) {
        const auto user = text.substr(scheme + 3, at - scheme - 3);
        if (user.size() >= 6 && text.substr(at).find(user) == std::string_view::npos) {
            require(read.error().value.find(user) == std::string::npos,
                    "a refused origin does not show its user part", read.error().value);
        }
    }
}

void environment(std::string_view input) {
    config::RawEnv raw;
    for (auto line : pelko::fuzz::split(input, '\n')) {
        const auto eq = line.find('=');
        // Only the first '=' splits, so "A=b=c" is A with "b=c". Without one, the whole line is
        // the name; the test is needed because npos + 1 wraps to 0 and would make the line its own
        // value.
        raw.emplace_back(std::string(line.substr(0, eq)), eq == std::string_view::npos
                                                              ? std::string()
                                                              : std::string(line.substr(eq + 1)));
    }
    auto env = config::collect_env(raw);
    if (!env) {
        require(env.error().kind == config::Error::Kind::NotUtf8 &&
                    pelko::fuzz::utf8(env.error().value),
                "a PELKO_ variable that is not UTF-8 is named in UTF-8", env.error().value);
        return;
    }
    for (const auto& [name, value] : *env) {
        require(pelko::fuzz::utf8(name) && pelko::fuzz::utf8(value),
                "only UTF-8 variables are kept", name);
    }
    auto settings = config::from_env(*env);
    if (!settings) {
        require(!config::to_string(settings.error()).empty(), "every refusal has a text");
        return;
    }
    const auto& c = *settings;
    require(c.tls_cert_file.has_value() == c.tls_key_file.has_value(),
            "a certificate comes with its key");
    require(c.gateway_drive_root.is_absolute(), "the drive root is an absolute path",
            c.gateway_drive_root.string());
    if (c.web_root) {
        // The path is compared part by part, so a folder called "a..b" passes while "a/../b" does
        // not.
        for (const auto& part : *c.web_root) {
            require(part != "..", "the web root climbs nowhere", c.web_root->string());
        }
    }
    require(config::origin::canonical("PELKO_PUBLIC_ORIGIN", c.public_origin).has_value(),
            "the public origin is canonical", c.public_origin);
    require(!c.permitted_networks.empty(), "some network is permitted");

    // Written back, the listen address and the networks read the same.
    auto again = *env;
    const auto& address = c.listen.address();
    again["PELKO_LISTEN"] =
        (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
        std::to_string(c.listen.port());
    // With a link socket the entry stays as the input gave it, yet the networks are still compared
    // below, so from_env must arrive at the same ones again.
    if (!c.link_socket) {
        again["PELKO_PERMITTED_NETWORKS"] = joined(c.permitted_networks);
    }
    if (!c.probe_deny.empty()) {
        again["PELKO_PROBE_DENY"] = joined(c.probe_deny);
    }
    auto reread = config::from_env(again);
    // The last argument is evaluated even on success, so error() is asked for only when there is
    // one.
    require(reread.has_value(), "settings written back read again",
            reread ? "" : config::to_string(reread.error()));
    require(reread->listen == c.listen && reread->permitted_networks == c.permitted_networks &&
                reread->probe_deny == c.probe_deny,
            "settings written back read the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = pelko::fuzz::text(data, size);
    network_list(input);
    origin(input);
    // A refusal is fine here; only an accepted value is held to the input, byte for byte.
    if (auto hp = config::host_port("PELKO_GATEWAY", input)) {
        require(*hp == input, "a host and port is kept as written", input);
    }
    environment(input);
    return 0;
}
