#include "fleet/checks/probe/snmp/ber.hpp"

#include <algorithm>

#include "fleet/credentials/secret.hpp"

namespace hub::fleet::checks::probe::snmp::ber {

namespace {

using credentials::secret::wipe_buffer;

// The largest first subidentifier: 2 × 40 plus the largest 32-bit arc.
constexpr std::uint64_t max_first_subidentifier = 0x10000004FULL;

void append_base128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t groups[10];
    std::size_t n = 0;
    do {
        groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) {
        out.push_back(groups[--n] | 0x80);
    }
    out.push_back(groups[0]);
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        wipe_buffer(bytes_);
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

Buffer::~Buffer() {
    wipe_buffer(bytes_);
}

std::optional<Tlv> Reader::next() {
    if (rest_.size() < 2) {
        return std::nullopt;
    }
    const std::uint8_t identifier = rest_[0];
    if ((identifier & 0x1F) == 0x1F) {
        return std::nullopt;
    }
    std::size_t header = 2;
    std::size_t length = rest_[1];
    if (length >= 0x80) {
        const std::size_t n = length & 0x7F;
        if (n == 0 || n > 4 || rest_.size() < 2 + n) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < n; ++i) {
            length = (length << 8) | rest_[2 + i];
        }
        header += n;
    }
    if (length > rest_.size() - header) {
        return std::nullopt;
    }
    Tlv element{rest_.subspan(header, length), offset_ + header, identifier};
    rest_ = rest_.subspan(header + length);
    offset_ += header + length;
    return element;
}

std::optional<Tlv> Reader::expect(std::uint8_t wanted) {
    auto element = next();
    if (!element || element->tag != wanted) {
        return std::nullopt;
    }
    return element;
}

std::optional<Bytes> Reader::octets() {
    auto element = expect(tag::OctetString);
    if (!element) {
        return std::nullopt;
    }
    return element->content;
}

std::optional<std::int64_t> Reader::integer() {
    auto element = expect(tag::Integer);
    if (!element || element->content.empty() || element->content.size() > 8) {
        return std::nullopt;
    }
    const Bytes c = element->content;
    std::uint64_t value = c[0] & 0x80 ? ~std::uint64_t{0} : 0;
    for (std::uint8_t b : c) {
        value = (value << 8) | b;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<Arcs> Tlv::oid() const {
    if (content.empty()) {
        return std::nullopt;
    }
    Arcs arcs;
    std::size_t i = 0;
    while (i < content.size()) {
        if (content[i] == 0x80) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (;;) {
            if (i == content.size()) {
                return std::nullopt;  // the last group is missing
            }
            const std::uint8_t b = content[i++];
            value = (value << 7) | (b & 0x7F);
            if (value > max_first_subidentifier) {
                return std::nullopt;
            }
            if ((b & 0x80) == 0) {
                break;
            }
        }
        if (arcs.empty()) {
            const std::uint64_t first = value < 40 ? 0 : value < 80 ? 1 : 2;
            arcs.push_back(static_cast<std::uint32_t>(first));
            arcs.push_back(static_cast<std::uint32_t>(value - 40 * first));
            continue;
        }
        if (value > 0xFFFFFFFFULL || arcs.size() == max_arcs) {
            return std::nullopt;
        }
        arcs.push_back(static_cast<std::uint32_t>(value));
    }
    return arcs;
}

std::optional<std::uint64_t> Tlv::unsigned_value() const {
    Bytes c = content;
    if (c.size() >= 2 && c[0] == 0x00) {
        c = c.subspan(1);
    }
    if (c.empty() || c.size() > 8) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::uint8_t b : c) {
        value = (value << 8) | b;
    }
    return value;
}

Buffer tlv(std::uint8_t identifier, std::initializer_list<Bytes> parts) {
    std::size_t length = 0;
    for (Bytes part : parts) {
        length += part.size();
    }
    std::size_t count = 0;
    if (length >= 0x80) {
        for (std::size_t rest = length; rest != 0; rest >>= 8) {
            ++count;
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(2 + count + length);
    out.push_back(identifier);
    if (count == 0) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(static_cast<std::uint8_t>(0x80 + count));
        for (std::size_t i = count; i-- > 0;) {
            out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        }
    }
    for (Bytes part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return Buffer(std::move(out));
}

Buffer integer(std::uint8_t identifier, std::int64_t value) {
    std::uint8_t bytes[8];
    const auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(u >> (8 * (7 - i)));
    }
    std::size_t start = 0;
    while (start < 7 && ((bytes[start] == 0x00 && (bytes[start + 1] & 0x80) == 0) ||
                         (bytes[start] == 0xFF && (bytes[start + 1] & 0x80) != 0))) {
        ++start;
    }
    return tlv(identifier, {Bytes(bytes + start, 8 - start)});
}

std::optional<Buffer> oid(std::span<const std::uint32_t> arcs) {
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> content;
    content.reserve(5 * arcs.size());
    append_base128(content, std::uint64_t{40} * arcs[0] + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        append_base128(content, arcs[i]);
    }
    Buffer inner(std::move(content));
    return tlv(tag::ObjectIdentifier, {inner.bytes()});
}

}  // namespace hub::fleet::checks::probe::snmp::ber
