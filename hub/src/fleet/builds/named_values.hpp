#pragma once

// Values that a name shows to be secret in the forms that markup, an
// encoding or another language gives a pair: an XML element
// (<password>X</password>), a key and value attribute pair (<add
// key="ClearTextPassword" value="X" />), make's := and ?=, R's <-, Ruby's
// =>, a name and its value parted by a tab, a call that sets a named value
// (SetEnvironmentVariable('DB_PASSWORD','X')), a .netrc line's password,
// a shared access signature's sig= in a query, and any pair whose quotes
// or separator a logger wrote HTML-escaped or URL-encoded
// ({&quot;password&quot;: &quot;X&quot;}, password%3DX). The text is read
// once with those encodings undone, and each value becomes "[redacted]"
// where it stands in the text.

#include <string>
#include <string_view>

namespace hub::fleet::builds::named_values {

std::string redact(std::string_view text);

}  // namespace hub::fleet::builds::named_values
