#pragma once

// The updater feed a builder proposes for its job: checked against the job
// before anything is written (its version, the published one, the
// platforms of its target and the one updater archive every entry names),
// then signed by giving each platform entry the archive's signature. Pure
// functions of their inputs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::publishing::feed {

// What a proposal is compared with.
struct FeedContext {
    const std::optional<Version>& published;  // highest published of the target
    std::string_view public_base;
    const std::vector<UploadedFile>& files;
    const Version& version;
    Target target;
};

// The feed platforms of a target, in the order feeds are written.
std::vector<std::string_view> platforms(Target target);

// The one file ending ".AppImage" (linux-x86_64) or ".app.tar.gz"
// (darwin-universal); none when no file or more than one does.
std::optional<std::string> updater_name(Target target, const std::vector<UploadedFile>& files);

// "<name>.sig".
std::string signature_name(std::string_view name);

// The updater archive the feed's entries name, or the sentence saying what
// is wrong with the feed.
std::expected<std::string, std::string> check(std::string_view text, const FeedContext& context);

// The feed with "signature" in every platform entry, compact, members in
// byte order of their names; else "The feed is not a JSON object with
// platforms."
std::expected<std::string, std::string> signed_feed(std::string_view text,
                                                    std::string_view signature);

}  // namespace hub::fleet::builds::publishing::feed
