#pragma once

// The Basic Encoding Rules as SNMP v2c and v3 messages use them: single-octet
// identifiers, definite lengths, and the few universal, application and
// context types an agent sends. Reading hands out views into the datagram
// with their absolute offsets (the v3 digest is written and checked in
// place); writing builds each element into a buffer wiped on release, since
// communities, user names and encrypted payloads pass through it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace hub::fleet::checks::probe::snmp::ber {

using Bytes = std::span<const std::uint8_t>;
using Arcs = std::vector<std::uint32_t>;

namespace tag {
inline constexpr std::uint8_t Integer = 0x02;
inline constexpr std::uint8_t OctetString = 0x04;
inline constexpr std::uint8_t Null = 0x05;
inline constexpr std::uint8_t ObjectIdentifier = 0x06;
inline constexpr std::uint8_t Sequence = 0x30;
inline constexpr std::uint8_t IpAddress = 0x40;
inline constexpr std::uint8_t Counter32 = 0x41;
inline constexpr std::uint8_t Gauge32 = 0x42;
inline constexpr std::uint8_t TimeTicks = 0x43;
inline constexpr std::uint8_t Opaque = 0x44;
inline constexpr std::uint8_t Counter64 = 0x46;
inline constexpr std::uint8_t NoSuchObject = 0x80;
inline constexpr std::uint8_t NoSuchInstance = 0x81;
inline constexpr std::uint8_t EndOfMibView = 0x82;
inline constexpr std::uint8_t GetRequest = 0xA0;
inline constexpr std::uint8_t Response = 0xA2;
inline constexpr std::uint8_t Report = 0xA8;
}  // namespace tag

// The most arcs a read object identifier may have.
inline constexpr std::size_t max_arcs = 128;

// An owned encoding, move-only; its whole allocation is zeroed before it is
// released.
class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    Bytes bytes() const { return {bytes_.data(), bytes_.size()}; }
    std::span<std::uint8_t> mutable_bytes() { return {bytes_.data(), bytes_.size()}; }
    std::size_t size() const { return bytes_.size(); }
    operator Bytes() const { return bytes(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

// One element read: its content (a view), the absolute offset of the first
// content byte and the whole identifier octet.
struct Tlv {
    Bytes content;
    std::size_t offset = 0;
    std::uint8_t tag = 0;

    // The content as an OBJECT IDENTIFIER (at least two arcs).
    std::optional<Arcs> oid() const;
    // The content as a Counter32, Gauge32, TimeTicks or Counter64: one
    // leading zero byte allowed, then 1 to 8 bytes.
    std::optional<std::uint64_t> unsigned_value() const;
};

// A cursor over received bytes that keeps offsets absolute, however deep the
// reading goes. Every read yields nothing on a fault.
class Reader {
  public:
    explicit Reader(Bytes bytes, std::size_t offset = 0) : rest_(bytes), offset_(offset) {}
    // A reader over an element's content.
    static Reader inside(const Tlv& element) { return Reader(element.content, element.offset); }

    std::optional<Tlv> next();
    // `next`, then the identifier must be `tag`; the cursor has moved either
    // way.
    std::optional<Tlv> expect(std::uint8_t tag);
    std::optional<Bytes> octets();
    // INTEGER of 1 to 8 content bytes, two's complement.
    std::optional<std::int64_t> integer();

    bool empty() const { return rest_.empty(); }
    std::size_t remaining() const { return rest_.size(); }
    std::size_t offset() const { return offset_; }

  private:
    Bytes rest_;
    std::size_t offset_;
};

// One element with identifier `tag` whose content is `parts` in order.
Buffer tlv(std::uint8_t tag, std::initializer_list<Bytes> parts = {});
// A signed value in minimal two's-complement form.
Buffer integer(std::uint8_t tag, std::int64_t value);
// An OBJECT IDENTIFIER element; nothing for arcs BER cannot carry (fewer than
// two, a first arc above 2, a second arc of 40 or more under 0 or 1).
std::optional<Buffer> oid(std::span<const std::uint32_t> arcs);

}  // namespace hub::fleet::checks::probe::snmp::ber
