// The flag parser of the agent's command line.

#include "flags.hpp"

#include <array>
#include <optional>

namespace pelko::link::program {

namespace {

std::optional<bool> parse_boolean(std::string_view text) {
    static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
    for (auto y : yes) {
        if (text == y) {
            return true;
        }
    }
    for (auto n : no) {
        if (text == n) {
            return false;
        }
    }
    return std::nullopt;
}

}  // namespace

void FlagSet::text(std::string name, std::string fallback) {
    flags_[std::move(name)] = Flag{false, std::move(fallback), false};
}

void FlagSet::boolean(std::string name) {
    flags_[std::move(name)] = Flag{true, {}, false};
}

const std::string& FlagSet::text_of(std::string_view name) const {
    return flags_.find(name)->second.text;
}

bool FlagSet::boolean_of(std::string_view name) const {
    return flags_.find(name)->second.on;
}

std::expected<std::vector<std::string>, FlagFailure> FlagSet::parse(
    const std::vector<std::string>& args) {
    std::size_t at = 0;
    while (at < args.size()) {
        std::string_view arg = args[at];
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // the first positional argument
        }
        std::size_t hyphens = 1;
        if (arg[1] == '-') {
            hyphens = 2;
            if (arg.size() == 2) {
                ++at;  // "--" ends the flags
                break;
            }
        }
        std::string_view name = arg.substr(hyphens);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return std::unexpected(FlagFailure::WrongUse);
        }
        ++at;
        std::optional<std::string_view> value;
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        auto flag = flags_.find(name);
        if (flag == flags_.end()) {
            if (name == "h" || name == "help") {
                return std::unexpected(FlagFailure::Help);
            }
            return std::unexpected(FlagFailure::WrongUse);
        }
        if (flag->second.is_boolean) {
            if (!value) {
                flag->second.on = true;
                continue;
            }
            auto on = parse_boolean(*value);
            if (!on) {
                return std::unexpected(FlagFailure::WrongUse);
            }
            flag->second.on = *on;
            continue;
        }
        if (!value) {
            if (at == args.size()) {
                return std::unexpected(FlagFailure::WrongUse);
            }
            value = args[at++];
        }
        flag->second.text = std::string(*value);
    }
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
}

FlagSet state_flags(std::string form) {
    FlagSet flags(std::move(form));
    flags.text("state");
    return flags;
}

}  // namespace pelko::link::program
