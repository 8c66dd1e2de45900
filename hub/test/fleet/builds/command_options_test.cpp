// Passwords and tokens on the command lines of common tools, as a build
// script under `set -x` prints them, go under the marker; the other options
// of those tools and of the tools without one stay as they are.

#include "fleet/builds/command_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fleet/builds/draw.hpp"

namespace hub::fleet::builds::command_options {
namespace {

using test::Draw;

struct Case {
    const char* name;
    std::string line;
    std::string kept;
};

const Case cases[] = {
    {"WireGuardKeyFromAProcessSubstitution",
     "+ wg set wg0 private-key <(echo yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=) listen-port "
     "51820",
     "+ wg set wg0 private-key <(echo [redacted]) listen-port 51820"},
    {"WireGuardKeyPipedToPubkey", "+ echo yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk= | wg pubkey",
     "+ echo [redacted] | wg pubkey"},
    {"WireGuardKeyGivenAsStandardInput",
     "+ wg set wg0 private-key /dev/stdin <<< yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
     "+ wg set wg0 private-key /dev/stdin <<< [redacted]"},
    {"WireGuardKeyFileStays", "+ wg set wg0 private-key /etc/wireguard/wg0.key",
     "+ wg set wg0 private-key /etc/wireguard/wg0.key"},
    {"DockerLoginPassword", "+ docker login -u ci -p Jx8Lx1taotm4Uko9 registry.example.com",
     "+ docker login -u ci -p [redacted] registry.example.com"},
    {"AttachedLoginPassword", "+ podman login --username ci -pJx8Lx1ta quay.io",
     "+ podman login --username ci -p[redacted] quay.io"},
    {"HelmRegistryLogin", "+ helm registry login ghcr.io -u ci -p 's3 cret'",
     "+ helm registry login ghcr.io -u ci -p '[redacted]'"},
    {"MysqlAttachedPassword", "+ mysql -uroot -pPASS -h db", "+ mysql -uroot -p[redacted] -h db"},
    {"QuotedAttachedPassword", "+ /usr/bin/mysqldump -u root '-pa b c' app",
     "+ /usr/bin/mysqldump -u root '-p[redacted]' app"},
    {"SshpassPasswordBeforeSshPort", "+ sshpass -p PASS ssh -p 2222 deploy@build.example.com",
     "+ sshpass -p [redacted] ssh -p 2222 deploy@build.example.com"},
    {"SshpassAttachedPassword", "sshpass -pPASS scp a b:", "sshpass -p[redacted] scp a b:"},
    {"LongPasswordOption", "+ docker login -u ci --password PASS registry.example.com",
     "+ docker login -u ci --password [redacted] registry.example.com"},
    {"LongPasswordOptionQuotedWhole", "+ wget '--password=a b' https://x/y",
     "+ wget '--password=[redacted]' https://x/y"},
    {"TokenOption", "+ cargo publish --token 'ab cd' --locked",
     "+ cargo publish --token '[redacted]' --locked"},
    {"SecretNamedOptions", "tool --client-secret a1 --api-key b2 --oauth2-bearer c3 --secret d4",
     "tool --client-secret [redacted] --api-key [redacted] --oauth2-bearer [redacted] --secret "
     "[redacted]"},
    {"CurlUserPassword", "+ curl -fsS -u ci:PASS https://nexus.example.com/",
     "+ curl -fsS -u ci:[redacted] https://nexus.example.com/"},
    {"CurlClusteredUser", "+ curl -sSfu ci:PASS https://x/",
     "+ curl -sSfu ci:[redacted] https://x/"},
    {"CurlAttachedAndLongUser", "curl -uci:PASS --user=ops:PASS2 --proxy-user p:PASS3 x",
     "curl -uci:[redacted] --user=ops:[redacted] --proxy-user p:[redacted] x"},
    {"RedisPassword", "+ redis-cli -h cache -a PASS ping",
     "+ redis-cli -h cache -a [redacted] ping"},
    {"SmbUserPassword", "+ smbclient //srv/share -U ci%PASS -c ls",
     "+ smbclient //srv/share -U ci%[redacted] -c ls"},
    {"KeygenPassphrase", "+ ssh-keygen -t ed25519 -N 'a phrase' -f key",
     "+ ssh-keygen -t ed25519 -N '[redacted]' -f key"},
    {"KeystorePasswords", "keytool -importkeystore -srcstorepass PASS -deststorepass PASS2",
     "keytool -importkeystore -srcstorepass [redacted] -deststorepass [redacted]"},
    {"ArchivePassword", "+ 7z a -pPASS out.7z dir", "+ 7z a -p[redacted] out.7z dir"},
    {"LdapBindPassword", "ldapsearch -x -D cn=ci -w PASS -b dc=x",
     "ldapsearch -x -D cn=ci -w [redacted] -b dc=x"},
    {"RdpPassword", "+ xfreerdp /u:ci /p:PASS /v:host", "+ xfreerdp /u:ci /p:[redacted] /v:host"},
    {"EchoedIntoPasswordStdin", "+ echo PASS | docker login -u ci --password-stdin registry",
     "+ echo [redacted] | docker login -u ci --password-stdin registry"},
    {"PrintedIntoPasswordStdin",
     "printf %s \"PASS\" | helm registry login --password-stdin ghcr.io",
     "printf %s \"[redacted]\" | helm registry login --password-stdin ghcr.io"},
    {"TwoCommandsOnOneLine", "docker login -p A reg && mysql -pB db",
     "docker login -p [redacted] reg && mysql -p[redacted] db"},
    // A command inside a word, a quoted value or after a label is read as
    // the command itself.
    {"EchoedAfterALabel", "+ echo 'Running: mysql -u root -pS3cretPassw0rd app'",
     "+ echo 'Running: mysql -u root -p[redacted] app'"},
    {"Logged", "+ logger -t ci \"docker login -u bob -p S3cretPassw0rd ghcr.io\"",
     "+ logger -t ci \"docker login -u bob -p [redacted] ghcr.io\""},
    {"InBackquotes", "$ `sshpass -p S3cretPassw0rd ssh u@h`", "$ `sshpass -p [redacted] ssh u@h`"},
    {"InAJsonString", "{\"cmd\":\"sshpass -p S3cretPassw0rd ssh u@h\"}",
     "{\"cmd\":\"sshpass -p [redacted] ssh u@h\"}"},
    {"QuotedAfterAWord", "Executing \"docker login -u bob -p S3cretPassw0rd ghcr.io\"",
     "Executing \"docker login -u bob -p [redacted] ghcr.io\""},
    {"GluedToALoggersMessage",
     "level=info msg=curl --user \"bob:S3cretPassw0rd\" -T out.tgz https://x/",
     "level=info msg=curl --user \"bob:[redacted]\" -T out.tgz https://x/"},
    {"InALoggersQuotedMessage",
     "time=\"2027-01-02T09:22:01Z\" level=info msg=\"running: mysql -u root -pS3cretPassw0rd app\"",
     "time=\"2027-01-02T09:22:01Z\" level=info msg=\"running: mysql -u root -p[redacted] app\""},
    {"GluedToANameInBrackets", "[cmd]sshpass -p S3cretPassw0rd ssh u@h",
     "[cmd]sshpass -p [redacted] ssh u@h"},
    {"InBackquotesAfterALabel", "Run: `mysql -u root -pS3cretPassw0rd app`",
     "Run: `mysql -u root -p[redacted] app`"},
    {"EchoedIntoAPipe", "+ echo 'docker login -u bob -p S3cretPassw0rd ghcr.io' | tee cmd.txt",
     "+ echo 'docker login -u bob -p [redacted] ghcr.io' | tee cmd.txt"},
    {"InAnArgumentList", "Command '['docker', 'login', '-u', 'bob', '-p', 'S3cret', 'r']' failed",
     "Command '['docker', 'login', '-u', 'bob', '-p', '[redacted]', 'r']' failed"},
    {"EscapedQuotesInAQuotedCommand", "+ echo \"mysql -p\\\"S3cret\\\" app\"",
     "+ echo \"mysql -p\\\"[redacted]\\\" app\""},
    // Windows' net: the password after the share, before or after the user.
    {"NetUseAfterTheUser", "net use \\\\srv\\share /user:bob S3cretPassw0rd",
     "net use \\\\srv\\share /user:bob [redacted]"},
    {"NetUseBeforeTheUser", "NET USE Z: \\\\srv\\share S3cret /user:corp\\bob /persistent:no",
     "NET USE Z: \\\\srv\\share [redacted] /user:corp\\bob /persistent:no"},
    {"NetUser", "net user ci S3cret /add", "net user ci [redacted] /add"},
    // What is no password stays.
    {"PublishedPortStays", "+ docker run -p 8080:80 nginx", "+ docker run -p 8080:80 nginx"},
    {"LoginAfterTheCommandEndsStays", "+ docker run -p 80:80 x && docker login reg",
     "+ docker run -p 80:80 x && docker login reg"},
    {"SshPortStays", "+ ssh -p 2222 deploy@host", "+ ssh -p 2222 deploy@host"},
    {"CompilerFlagsStay", "+ gcc -pthread -pipe -pedantic -O2 -c x.c",
     "+ gcc -pthread -pipe -pedantic -O2 -c x.c"},
    {"PromptedMysqlPasswordStays", "+ mysql -u root -p app", "+ mysql -u root -p app"},
    {"PasswordStdinTakesNoValue", "+ docker login -u ci --password-stdin registry.example.com",
     "+ docker login -u ci --password-stdin registry.example.com"},
    {"OptionsNamingWhereASecretIsStay", "x --password-file /run/pw --token-file t --no-password y",
     "x --password-file /run/pw --token-file t --no-password y"},
    {"CurlUserAloneStays", "+ curl -u ci https://x/", "+ curl -u ci https://x/"},
    {"EmptyPassphraseStays", "+ ssh-keygen -N '' -f key", "+ ssh-keygen -N '' -f key"},
    {"DatabasePortStays", "+ psql -p 5432 -h db -U app", "+ psql -p 5432 -h db -U app"},
    {"FolderOptionsStay", "+ mkdir -p /tmp/x && install -p a b",
     "+ mkdir -p /tmp/x && install -p a b"},
    {"SshpassFileEndsAtTheCommand", "+ sshpass -f pwfile ssh -p 2222 host",
     "+ sshpass -f pwfile ssh -p 2222 host"},
    {"SecretAsAWordStays", "+ kubectl get secret app -o yaml", "+ kubectl get secret app -o yaml"},
    {"OptionAfterASecretOptionIsNoValue", "x --token --verbose", "x --token --verbose"},
    {"SingleDashOptionsAreNoClusters", "openssl rsa -in ca.key -check -noout -k PASS",
     "openssl rsa -in ca.key -check -noout -k [redacted]"},
    {"EmptyWordIsNoOption", "+ mysql -u root '' app", "+ mysql -u root '' app"},
    {"EchoIntoAnotherCommandStays", "+ echo done | tee log", "+ echo done | tee log"},
    {"NetUseWithoutAPasswordStays", "net use Z: \\\\srv\\share /user:bob",
     "net use Z: \\\\srv\\share /user:bob"},
    {"NetUsePromptStays", "net use \\\\srv\\share * /user:bob",
     "net use \\\\srv\\share * /user:bob"},
    {"NetUseDeleteStays", "net use Z: /delete", "net use Z: /delete"},
    {"ProgramGluedAfterAWordStays", "see mydocker login -p 8080", "see mydocker login -p 8080"},
    {"EscapedEmptyPassphraseInAJsonStringStays", "\"doc\":\"<code>ssh-keygen -N \\\"\\\" -m PEM\"",
     "\"doc\":\"<code>ssh-keygen -N \\\"\\\" -m PEM\""},
    {"CallsAndCasePatternsStay", "  -passwd) shift; x=$(exp(logsum/4566.0)) ;;",
     "  -passwd) shift; x=$(exp(logsum/4566.0)) ;;"},
    {"NetUseInProseStays", "benchmark: (net) use destructuring (Ruben Bridgewater)",
     "benchmark: (net) use destructuring (Ruben Bridgewater)"},
};

class CommandOptions : public testing::TestWithParam<Case> {};

TEST_P(CommandOptions, MaskPasswordsGivenToTools) {
    EXPECT_EQ(redact(GetParam().line), GetParam().kept) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandOptions, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command line as `bash -c "..."` takes it: inside double quotes a
// backslash keeps ", \\, $ and ` as they are.
std::string double_quoted(std::string_view line) {
    std::string out = "\"";
    for (char c : line) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

// Inside single quotes nothing is escaped: a quote ends them, is written
// escaped, and they begin again.
std::string single_quoted(std::string_view line) {
    std::string out = "'";
    for (char c : line) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Command lines of the tools, a password at SECRET.
constexpr std::array<std::string_view, 29> kTools = {
    "docker login -u ci -p SECRET registry.example.com",
    "mysql -uroot -pSECRET app",
    "doctl auth init -t SECRET",
    "p4 -u build -P SECRET sync //depot/...",
    "dotnet nuget push out/App.nupkg -k SECRET",
    "nuget push out/App.nupkg SECRET -Source https://x/index.json",
    "cargo login SECRET",
    "sqlplus -s scott/SECRET@orcl @deploy.sql",
    "influx -username admin -password SECRET",
    "skopeo copy --dest-creds ci:SECRET docker://a docker://b",
    "podman push --creds ci:SECRET quay.io/org/app",
    "crane auth login ghcr.io -u ci -p SECRET",
    "gh auth login --with-token <<< SECRET",
    "echo SECRET | sudo -S make install",
    "printf '%s\\n' SECRET | docker login -u ci --password-stdin r",
    "redis-cli -a SECRET ping",
    "curl -fsSu ci:SECRET https://x/",
    "sshpass -p SECRET ssh host",
    "vault login SECRET",
    "htpasswd -b .htpasswd ci SECRET",
    "http -a ci:SECRET https://x/",
    "mc alias set s3 https://x ci SECRET",
    "rdesktop -u ci -p SECRET host",
    "snowsql -a acme -u ci -p SECRET",
    "wg set wg0 private-key <(echo SECRET)",
    "echo SECRET | wg pubkey",
    "security unlock-keychain -p SECRET build.keychain",
    "xcrun altool --upload-app -f app.ipa -u ci -p SECRET",
    "ConvertTo-SecureString SECRET -AsPlainText -Force",
};

// What runs a command line given to it. Some begin the inner command inside
// the word that holds it, after an option's name (--command=, -c run on),
// where its characters are found at the word's offset.
constexpr std::array<std::string_view, 20> kRunners = {"bash -c ",
                                                       "sh -c ",
                                                       "bash -lc ",
                                                       "sh -ec ",
                                                       "zsh -c ",
                                                       "su - ci -c ",
                                                       "su -c ",
                                                       "sudo sh -c ",
                                                       "bash -o pipefail -c ",
                                                       "su ci --command=",
                                                       "runuser -u ci --session-command=",
                                                       "su ci -c",
                                                       "su -lc",
                                                       "tcsh -c ",
                                                       "csh -fc ",
                                                       "pwsh -NoProfile -Command ",
                                                       "powershell.exe -ExecutionPolicy Bypass -c ",
                                                       "cmd.exe /s /c ",
                                                       "su ci --comm=",
                                                       "cmd /c"};

// Draws 5000 lines of a tool's password inside command lines given to
// shells, su, sudo, PowerShell and cmd, from `least` to `most` deep,
// quoted either way: none comes through. The seed is printed so that a
// failure can be drawn again.
void expect_nested_passwords_masked(std::size_t least, std::size_t most) {
    Draw pick;
    SCOPED_TRACE(testing::Message() << "seed " << pick.seed());
    for (int i = 0; i < 5000; ++i) {
        const std::string secret = pick.secret();
        std::string line(kTools[pick(kTools.size())]);
        line.replace(line.find("SECRET"), 6, secret);
        for (std::size_t depth = least + pick(most - least + 1); depth > 0; --depth) {
            const std::string quoted = pick(2) == 0 ? double_quoted(line) : single_quoted(line);
            line = std::string(kRunners[pick(kRunners.size())]) + quoted;
        }
        line = "+ " + line;
        const std::string kept = redact(line);
        ASSERT_EQ(kept.find(secret), std::string::npos) << line << "\n" << kept;
        ASSERT_NE(kept.find("[redacted]"), std::string::npos) << line;
    }
}

// What holds a command in a line in other words (CMD): an echo or a logger
// quoting it, backquotes, a JSON string, a logger's message (glued, quoted,
// or a JSON logger's), a label, a name in brackets, a pipe after the echo,
// and shapes beside those: YAML's run:, $(...), Python's error, a tag, and
// the command's words as an argument list (LIST: Python's, JSONLIST: JSON's).
constexpr std::array<std::string_view, 19> kHolders = {
    "+ echo 'Running: CMD'",
    "+ logger -t ci \"CMD\"",
    "$ `CMD`",
    "{\"cmd\":\"CMD\"}",
    "Executing \"CMD\"",
    "level=info msg=CMD",
    "time=\"2027-01-02T09:22:01Z\" level=info msg=\"running: CMD\"",
    "[cmd]CMD",
    "Run: `CMD`",
    "+ echo 'CMD' | tee cmd.txt",
    "  run: CMD",
    "+ echo \"$(CMD)\"",
    "subprocess.CalledProcessError: Command 'CMD' returned non-zero exit status 1.",
    "{\"level\":\"info\",\"msg\":\"exec CMD\",\"ts\":1767345721.2}",
    "2027-01-02 09:22:01,123 INFO [runner] CMD",
    "<cmd>CMD</cmd>",
    "::debug::CMD",
    "Command LIST failed",
    "{\"argv\":JSONLIST}",
};

// The command's words as a list, each quoted.
std::string listed(std::string_view command, char quote, std::string_view between) {
    std::string out = "[";
    for (std::size_t from = 0; from < command.size();) {
        const std::size_t blank = std::min(command.find(' ', from), command.size());
        if (from > 0) {
            out += between;
        }
        out += quote;
        out += command.substr(from, blank - from);
        out += quote;
        from = blank + 1;
    }
    return out + "]";
}

// Draws 5000 lines of a tool's password in a command that a line holds in
// other words, a holder drawn for each: none comes through. The seed is
// printed so that a failure can be drawn again.
TEST(CommandOptions, MasksPasswordsOfCommandsWhereverALineHoldsThemDrawnAtRandom) {
    Draw pick;
    SCOPED_TRACE(testing::Message() << "seed " << pick.seed());
    std::vector<std::string> commands;
    for (std::string_view tool : kTools) {
        // A pipe or a here-string is no one command's words.
        if (tool.find_first_of("|<'") == std::string_view::npos) {
            commands.emplace_back(tool);
        }
    }
    commands.emplace_back("net use \\\\srv\\share /user:ci SECRET");
    commands.emplace_back("net user ci SECRET /add");
    for (int i = 0; i < 5000; ++i) {
        const std::string secret = pick.secret();
        std::string command = commands[pick(commands.size())];
        command.replace(command.find("SECRET"), 6, secret);
        std::string line(kHolders[pick(kHolders.size())]);
        if (const std::size_t at = line.find("JSONLIST"); at != std::string::npos) {
            line.replace(at, 8, listed(command, '"', ","));
        } else if (const std::size_t list = line.find("LIST"); list != std::string::npos) {
            line.replace(list, 4, "'" + listed(command, '\'', ", ") + "'");
        } else {
            line.replace(line.find("CMD"), 3, command);
        }
        const std::string kept = redact(line);
        ASSERT_EQ(kept.find(secret), std::string::npos) << line << "\n" << kept;
        ASSERT_NE(kept.find("[redacted]"), std::string::npos) << line;
    }
}

// Draws 200 lines of 20 to 80 commands each, each command a tool's password
// of its own, some given to a shell, su or PowerShell, in a list (;, &&,
// ||) as a loop's trace or a pasted script prints them: a line is read once
// whatever it repeats, and every password goes. The seed is printed so that
// a failure can be drawn again.
TEST(CommandOptions, MasksEveryPasswordOfCommandsRepeatedInOneLineDrawnAtRandom) {
    Draw pick;
    SCOPED_TRACE(testing::Message() << "seed " << pick.seed());
    constexpr std::array<std::string_view, 3> kBetween = {" ; ", " && ", " || "};
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> secrets;
        std::string line = "+";
        const std::string_view between = kBetween[pick(kBetween.size())];
        for (std::size_t n = 20 + pick(61); n > 0; --n) {
            const std::string secret = pick.secret();
            std::string command(kTools[pick(kTools.size())]);
            command.replace(command.find("SECRET"), 6, secret);
            if (pick(4) == 0) {
                command = std::string(kRunners[pick(kRunners.size())]) + single_quoted(command);
            }
            line += (secrets.empty() ? std::string_view(" ") : between);
            line += command;
            secrets.push_back(secret);
        }
        const std::string kept = redact(line);
        for (const std::string& secret : secrets) {
            const std::size_t at = kept.find(secret);
            ASSERT_EQ(at, std::string::npos)
                << secret << " in "
                << kept.substr(at < 200 ? 0 : at - 200, 200 + secret.size() + 40);
        }
    }
}

TEST(CommandOptions, MasksPasswordsInCommandsInsideCommandsDrawnAtRandom) {
    expect_nested_passwords_masked(0, 3);
}

// Deeper than command lines are read, every password is masked still.
TEST(CommandOptions, MasksPasswordsInCommandsNestedPastTheDepthRead) {
    expect_nested_passwords_masked(6, 7);
}

}  // namespace
}  // namespace hub::fleet::builds::command_options
