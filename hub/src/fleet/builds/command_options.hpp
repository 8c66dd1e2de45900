#pragma once

// Passwords and tokens handed to common tools on their command line, as a
// build script under `set -x` prints them: the value of a secret-named long
// option (--password X, --token X), the password options of the tools that
// have a short one (docker login -p X, mysql -pX, sshpass -p X, curl -u
// user:X), the secrets some tools take in a place of their own (htpasswd
// -b FILE USER X, vault login X), the secret-named values that setters set
// (aws configure set aws_secret_access_key X) and what is echoed into
// --password-stdin become "[redacted]".

#include <string>
#include <string_view>

namespace hub::fleet::builds::command_options {

std::string redact(std::string_view text);

}  // namespace hub::fleet::builds::command_options
