#pragma once

// Identifiers of the records the event log names: a distinct type per kind,
// each one UUID, written as 36 lower-case hyphenated characters.

#include <compare>
#include <functional>
#include <string>

#include "../../ids.hpp"
#include "../../status.hpp"
#include "pg/codec.hpp"
#include "pg/types.hpp"

namespace hub::fleet::events {

template <class Tag>
struct Id {
    pg::Uuid value;

    std::string to_string() const { return value.to_string(); }
    friend auto operator<=>(const Id&, const Id&) = default;
};

// The hub-wide identifiers of events, devices and checks.
using EventId = ids::EventId;
using DeviceId = ids::DeviceId;
using CheckId = ids::CheckId;
using OperatorId = Id<struct OperatorTag>;

// The health of a check or a device.
using Status = status::Status;

// A new time-ordered UUID (version 7): 48 bits of Unix milliseconds, then a
// counter that keeps the identifiers of one process increasing within a
// millisecond, then random bits.
pg::Uuid new_uuid_v7();

}  // namespace hub::fleet::events

template <class Tag>
struct pg::Codec<hub::fleet::events::Id<Tag>>
    : pg::MappedCodec<hub::fleet::events::Id<Tag>, pg::Uuid> {
    static pg::Uuid to_stored(const hub::fleet::events::Id<Tag>& id) { return id.value; }
    static hub::fleet::events::Id<Tag> from_stored(pg::Uuid u) {
        return hub::fleet::events::Id<Tag>{u};
    }
};
