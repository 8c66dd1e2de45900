#pragma once

// Digests in the forms tools print them, which no cleaning rule masks
// though a rule for random text would take them for a secret: SRI strings
// (sha256-, sha384-, sha512- and base64), go.sum's h1: (base64 of a
// SHA-256), an algorithm's name and a colon before hex (sha256:...), and
// hex after a name, as cache keys are made (linux-build-<64 hex>).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hub::fleet::builds::digests {

struct Span {
    std::size_t begin;
    std::size_t end;
};

// Where the text holds a digest in one of those forms, in order.
std::vector<Span> find(std::string_view text);

// `redacted`, what a redaction made of `text`, with every marker that
// stands wholly for characters of one of the text's digests given back
// those characters. Where the markers cannot be laid over the text, the
// redaction stays as it is.
std::string keep(std::string_view text, std::string_view redacted);

}  // namespace hub::fleet::builds::digests
