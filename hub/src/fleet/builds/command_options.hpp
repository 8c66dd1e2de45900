#pragma once

// Passwords and tokens handed to common tools on their command line, as a
// build script under `set -x` prints them: the value of a secret-named
// option (--password X, --token X, influx -password X, --creds user:X), the
// password options of the tools that have a short one (docker login -p X,
// mysql -pX, sshpass -p X, curl -u user:X, doctl -t X), the secrets some
// tools take in a place of their own (htpasswd -b FILE USER X, vault login
// X, cargo login X, nuget push PACKAGE X, sqlplus user/X@db), the
// secret-named values that setters set (aws configure set
// aws_secret_access_key X) and what is echoed or given as a here-string to
// a command that reads its password from standard input (--password-stdin,
// gh's --with-token, sudo -S, wg pubkey) or written into a process
// substitution for a secret-named word (wg set wg0 private-key <(echo X))
// become "[redacted]"; so do those inside a command line given as one word
// (bash -c "...", su -c '...').

#include <string>
#include <string_view>

namespace hub::fleet::builds::command_options {

std::string redact(std::string_view text);

}  // namespace hub::fleet::builds::command_options
