// Passwords and tokens on the command lines of common tools, as a build
// script under `set -x` prints them, go under the marker; the other options
// of those tools and of the tools without one stay as they are.

#include "fleet/builds/command_options.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::fleet::builds::command_options {
namespace {

struct Case {
    const char* name;
    std::string line;
    std::string kept;
};

const Case cases[] = {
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
};

class CommandOptions : public testing::TestWithParam<Case> {};

TEST_P(CommandOptions, MaskPasswordsGivenToTools) {
    EXPECT_EQ(redact(GetParam().line), GetParam().kept) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandOptions, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hub::fleet::builds::command_options
