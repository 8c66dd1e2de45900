#pragma once

// Digests in the forms tools print them, which no cleaning rule masks
// though a rule for random text would take them for a secret: SRI strings
// (sha256-, sha384-, sha512- and base64), go.sum's h1: (base64 of a
// SHA-256), an algorithm's name and a colon before hex (sha256:...), and
// hex after a name, as cache keys are made (linux-build-<64 hex>). What
// is known a secret by its name, a header or its place on a command line
// stays a secret in these forms too: only masks that a shape alone made
// are given back.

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

// Those of the digests that stand as the value of a cache's key, as cache
// tools print it ("Cache restored from key: Linux-build-<hex>", "cache
// key: ...", "restore_key=sha256:..."): after a name whose last word is
// "key" where a word that says it is a cache's key stands in the name or
// just before it; never after a key's name alone ("key:") or one that says
// the key is a secret ("secret key", "X-Api-Key").
std::vector<Span> cache_key_values(std::string_view text);

// `redacted`, what a redaction made of `text`, with every marker that
// stands wholly for characters of one of the spans that `spans` (find or
// cache_key_values) finds in the text given back those characters; the
// spans are looked for only where the redaction masked something. Where
// the markers cannot be laid over the text, the redaction stays as it is.
std::string keep(std::string_view text, std::string_view redacted,
                 std::vector<Span> (*spans)(std::string_view));

}  // namespace hub::fleet::builds::digests
