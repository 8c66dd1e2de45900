#pragma once

// What the hub writes on the link's control socket and how it reads the
// answer: one compact JSON request line, one JSON reply envelope.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fleet/link/error.hpp"
#include "fleet/link/model.hpp"

namespace hub::fleet::link::wire {

// One request to the agent. The text it carries is borrowed from the caller
// for the length of the call.
struct Request {
    enum class Verb { DevicesList, DevicesRevoke, InvitesMake, InvitesList, InvitesCancel };
    Verb verb = Verb::DevicesList;
    std::string_view argument;  // the key, the name or the id; empty for the lists

    static Request devices_list() { return {Verb::DevicesList, {}}; }
    static Request devices_revoke(std::string_view key) { return {Verb::DevicesRevoke, key}; }
    static Request invites_make(std::string_view name) { return {Verb::InvitesMake, name}; }
    static Request invites_list() { return {Verb::InvitesList, {}}; }
    static Request invites_cancel(std::string_view id) { return {Verb::InvitesCancel, id}; }

    // The request as compact JSON with its keys sorted, and a line feed:
    // {"args":{"key":"..."},"verb":"devices.revoke"}\n
    std::string line() const;
};

namespace detail {

// The reply's result member, when there is one, for `parse_reply`.
template <class T>
std::expected<T, Error> parse(std::span<const std::uint8_t> line);

}  // namespace detail

// The verb's result from one reply line (without its line feed): the list of
// ListedDevice or of ListedInvite, MadeInvite, Revoked, or void for a verb
// that answers nothing. Fails with `Unreadable` or `Refused` only, and never
// keeps a part of a rejected reply.
template <class T>
std::expected<T, Error> parse_reply(std::span<const std::uint8_t> line) {
    return detail::parse<T>(line);
}

}  // namespace hub::fleet::link::wire
