#pragma once

// A repository's commits read live, a page at a time, from a ref or from
// the default branch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"

namespace provider_github::live::commits {

struct Commit {
    std::string sha;
    std::string title;  // the message's first line
    std::string message;
    std::string author_name;                  // empty when GitHub gives none
    std::optional<std::string> author_login;  // the GitHub account matched to the author
    std::string html_url;
    Instant committed_at;  // the committer's date, else the author's
    friend bool operator==(const Commit&, const Commit&) = default;
};

struct Person {
    std::optional<std::string> name;
    Instant date;
};

struct Detail {
    std::string message;
    Person author;
    std::optional<Person> committer;
};

struct Account {
    std::optional<std::string> login;
};

// An element of `parents`: an object whose keys are all ignored.
struct Parent {};

struct Raw {
    std::string sha;
    std::string html_url;
    Detail commit;
    std::optional<Account> author;
    std::vector<Parent> parents;

    Commit into_commit() &&;
};

// `sha` = the ref (checked with `path::ref_value`) when one is given.
std::expected<Request, Problem> list_request(std::string_view repository,
                                             std::optional<std::string_view> ref,
                                             std::uint32_t page);
std::expected<std::vector<Commit>, Problem> list_parse(const SourceReply& reply);

}  // namespace provider_github::live::commits

namespace provider_github::live {
template <>
struct Reads<commits::Person> {
    static std::optional<commits::Person> from(const json::Value& value);
};
template <>
struct Reads<commits::Detail> {
    static std::optional<commits::Detail> from(const json::Value& value);
};
template <>
struct Reads<commits::Account> {
    static std::optional<commits::Account> from(const json::Value& value);
};
template <>
struct Reads<commits::Parent> {
    static std::optional<commits::Parent> from(const json::Value& value);
};
template <>
struct Reads<commits::Raw> {
    static std::optional<commits::Raw> from(const json::Value& value);
};
}  // namespace provider_github::live
