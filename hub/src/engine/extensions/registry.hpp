#pragma once

// The fixed registry of switchable feature areas, which of them count as on,
// and the pure rules that decide what one switch changes or why it is
// refused. Nothing here touches the database.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "graphql/error.hpp"
#include "pg/error.hpp"

namespace hub::engine::extensions {

struct Entry;

// One registry extension, by its key text. Made only by `parse` or from an
// entry, so every key has an entry.
class Key {
  public:
    static std::optional<Key> parse(std::string_view text);
    std::string_view text() const { return text_; }
    const Entry& entry() const;
    friend bool operator==(Key a, Key b) { return a.text_ == b.text_; }

  private:
    friend struct RegistryAccess;
    explicit Key(std::string_view text) : text_(text) {}
    std::string_view text_;
};

enum class NavigationGroup { Infrastructure, Life, Belongings, Vault, Work, Bottom };
enum class Sensitivity { A, B, C };

struct Navigation {
    std::string_view label;
    std::string_view route;
    NavigationGroup group;
};

struct Entry {
    Key key;
    std::string_view name;
    std::optional<Navigation> navigation;
    std::vector<Key> needs;
    std::vector<Key> works_with;
    std::string setting;  // "extensions." and the key
    std::optional<std::pair<std::uint16_t, std::uint16_t>> migrations;
    bool built = false;
    bool fixed = false;
    Sensitivity data_class = Sensitivity::C;
};

// All fifteen entries, in their significant order.
std::span<const Entry> registry();

}  // namespace hub::engine::extensions

template <>
struct std::hash<hub::engine::extensions::Key> {
    std::size_t operator()(hub::engine::extensions::Key k) const noexcept {
        return std::hash<std::string_view>{}(k.text());
    }
};

namespace hub::engine::extensions {

using OnSet = std::unordered_set<Key>;

// Fixed entries and the stored texts that name a registry key.
OnSet on_set(std::span<const Entry> registry, std::span<const std::string> stored_on);

namespace switching {

struct NotBuilt {
    Key key;
};
struct Fixed {
    Key key;
};
struct Needed {
    Key key;
    std::vector<Key> by;
};
using Refusal = std::variant<NotBuilt, Fixed, Needed>;

std::string display(const Refusal& refusal);

// The keys whose switch changes, in order, or why the switch is refused.
std::variant<std::vector<Key>, Refusal> plan(std::span<const Entry> registry, const OnSet& on,
                                             Key key, bool want_on);
std::vector<Key> turn_on(const Entry& entry, const OnSet& on);
std::vector<Key> needed_by(Key key, const OnSet& on);
std::vector<std::string_view> needed_message(std::span<const Key> keys);

}  // namespace switching

struct Error {
    enum class Kind { Database, Off, Refused };
    Kind kind = Kind::Database;
    std::optional<pg::Error> database;
    std::optional<Key> off;
    std::optional<switching::Refusal> refusal;

    static Error of_database(pg::Error e) { return {Kind::Database, std::move(e), {}, {}}; }
    static Error of_off(Key k) { return {Kind::Off, {}, k, {}}; }
    static Error of_refusal(switching::Refusal r) { return {Kind::Refused, {}, {}, std::move(r)}; }

    ::graphql::Error into_graphql() const;
};

std::string display(const Error& error);
inline std::string describe(const Error& error) {
    return display(error);
}

}  // namespace hub::engine::extensions
