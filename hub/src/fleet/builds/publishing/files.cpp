#include "fleet/builds/publishing/files.hpp"

#include <fmt/format.h>

namespace hub::fleet::builds::publishing::files {

std::optional<std::string_view> content_type(Target target, const Version& version,
                                             std::string_view name) {
    if (name == kSums) {
        return "text/plain; charset=utf-8";
    }
    const std::string v = version::to_string(version);
    switch (target) {
        case Target::LinuxX86_64:
            if (name == fmt::format("Pelko_{}_amd64.AppImage", v)) {
                return "application/vnd.appimage";
            }
            break;
        case Target::DarwinUniversal:
            if (name == "Pelko.app.tar.gz") {
                return "application/gzip";
            }
            if (name == fmt::format("Pelko_{}_universal.dmg", v)) {
                return "application/x-apple-diskimage";
            }
            break;
    }
    return std::nullopt;
}

}  // namespace hub::fleet::builds::publishing::files
