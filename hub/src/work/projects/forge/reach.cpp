#include "work/projects/forge/reach.hpp"

#include <array>
#include <typeindex>

namespace hub::work::projects::forge::reach {

namespace {

struct Words {
    std::string_view name;
    std::string_view description;  // empty: none
    std::string_view sentence;
};

constexpr std::array<Words, 6> words = {{
    {"READY", "", "The repository can be read."},
    {"NOT_CONNECTED", "No source account holds it (the account was removed and the records kept).",
     "This repository is not connected: no source account holds it."},
    {"NEEDS_RECONNECT", "GitHub refused the key of its account.",
     "GitHub refused the key of its account. Connect the account again."},
    {"PAUSED", "Its account is paused.",
     "Its account is paused. Resume it to read the repository."},
    {"LEFT_OUT", "", "This repository is left out. Restore it to read it."},
    {"GONE", "The connection no longer lists it.",
     "The GitHub connection no longer lists this repository."},
}};

}  // namespace

RepositoryAccess decide(std::optional<Standing> standing, bool left_out, bool gone) {
    if (!standing || *standing == Standing::NoAccount) {
        return RepositoryAccess::NotConnected;
    }
    if (left_out) {
        return RepositoryAccess::LeftOut;
    }
    if (gone) {
        return RepositoryAccess::Gone;
    }
    if (*standing == Standing::NeedsReconnect) {
        return RepositoryAccess::NeedsReconnect;
    }
    if (*standing == Standing::Paused) {
        return RepositoryAccess::Paused;
    }
    return RepositoryAccess::Ready;
}

std::string_view api_name(RepositoryAccess access) {
    return words[static_cast<std::size_t>(access)].name;
}

std::string_view sentence(RepositoryAccess access) {
    return words[static_cast<std::size_t>(access)].sentence;
}

graphql::TypeRef register_repository_access(graphql::SchemaBuilder& builder) {
    graphql::Type t;
    t.kind = graphql::TypeKind::Enum;
    t.name = "RepositoryAccess";
    t.description = "Whether the hub can read and change a repository on GitHub now.";
    for (const auto& w : words) {
        t.values.push_back(graphql::EnumValue{.name = std::string(w.name),
                                              .description = std::string(w.description)});
    }
    t.origin = std::type_index(typeid(RepositoryAccess));
    builder.add(std::move(t));
    return graphql::TypeRef("RepositoryAccess");
}

}  // namespace hub::work::projects::forge::reach
