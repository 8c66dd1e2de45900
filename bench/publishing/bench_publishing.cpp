// The publishing run's two reads of a large updater archive (the check:
// SHA-256 and the BLAKE2b-512 prehash; then the signature check's second
// read) against curl piped through `openssl dgst -sha256` (OpenSSL's SHA-256
// uses the processor's SHA instructions, which coreutils' sha256sum does not)
// and b2sum twice, both over TLS
// from the same S3 stand-in on a network-namespace test host (the hub does
// not connect to loopback), one after the other. Needs root:
//   build/<you>/bench/publishing/bench_publishing [MIB]
// MIB (512 by default) is the archive's size. Prints each side's wall time,
// the ratio, and CPU time per MiB (the hub's own process, and of it the
// reading thread's, which the digests beside it leave; curl and the two
// hashers for the peer).

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "config.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/transfer.hpp"
#include "fleet/checks/probe/pki.hpp"
#include "testing/netns.hpp"
#include "testing/s3_standin.hpp"
#include "updater_signature/signature.hpp"

namespace {

namespace asio = boost::asio;
namespace publishing = hub::fleet::builds::publishing;
using Clock = std::chrono::steady_clock;

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<bool> two_reads(publishing::SharedBucket bucket, std::string key,
                                hub::fleet::builds::UploadedFile file,
                                publishing::transfer::Client client) {
    for (int i = 0; i < 2; ++i) {
        updater_signature::signature::Prehash prehash;
        auto* feeding = &prehash;
        publishing::transfer::OnChunk on_chunk = [feeding](std::string_view bytes) {
            feeding->update(bytes);
        };
        const auto now =
            std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
        const publishing::Signed get = bucket->get(key, now);
        auto reading = publishing::transfer::read(client, get, file, std::move(on_chunk));
        auto read = co_await std::move(reading);
        if (!read) {
            std::fprintf(stderr, "read failed: %s\n", read.error().text.c_str());
            co_return false;
        }
        prehash.finish();
    }
    co_return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
    pelko::testing::NetnsHost host;
    hub::fleet::checks::probe::testing::TestPki pki;
    pki.issue("server", "IP:" + host.address(), "20200101000000Z", "20991231000000Z");
    pelko::testing::S3StandIn standin("pelko-releases", "AKIDBENCH", "bench-secret", host,
                                      pki.path("server.pem"), pki.path("server.key"));
    publishing::transfer::Client client;
    std::ifstream der(pki.path("ca.der"), std::ios::binary);
    client.extra_roots.emplace_back(std::istreambuf_iterator<char>(der),
                                    std::istreambuf_iterator<char>());
    const std::string key = "linux-x86_64/1.0.0/Pelko_1.0.0_amd64.AppImage";
    const std::string sha256 = standin.generate(key, mib * 1024 * 1024);

    hub::config::ReleaseSettings settings;
    settings.endpoint = standin.endpoint();
    settings.bucket = "pelko-releases";
    settings.public_base = standin.endpoint();
    settings.access_key_id_file = standin.access_key_id_file();
    settings.secret_access_key_file = standin.secret_file();
    auto opened = publishing::Bucket::open(settings);
    if (!opened) {
        std::fprintf(stderr, "the bucket does not open\n");
        return 1;
    }
    auto bucket = std::make_shared<const publishing::Bucket>(std::move(*opened));
    const hub::fleet::builds::UploadedFile file{"Pelko_1.0.0_amd64.AppImage", sha256,
                                                mib * 1024 * 1024};

    asio::io_context io(1);
    bool ok = false;
    const double hub_cpu_before = cpu_seconds(RUSAGE_SELF);
    const double reader_cpu_before = cpu_seconds(RUSAGE_THREAD);
    const auto hub_start = Clock::now();
    asio::co_spawn(io, two_reads(bucket, key, file, client),
                   [&](std::exception_ptr, bool done) { ok = done; });
    io.run();
    const double hub_wall = std::chrono::duration<double>(Clock::now() - hub_start).count();
    const double hub_cpu = cpu_seconds(RUSAGE_SELF) - hub_cpu_before;
    const double reader_cpu = cpu_seconds(RUSAGE_THREAD) - reader_cpu_before;
    if (!ok) {
        return 1;
    }

    // The peer: the same signed GET, twice, through curl into both hashers.
    const auto now =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    const publishing::Signed get = bucket->get(key, now);
    std::string command = "curl -sS --fail --cacert " + pki.path("ca.pem");
    for (const auto& [name, value] : get.headers) {
        command += " -H '" + name + ": " + value + "'";
    }
    command += " '" + get.url + "' | tee >(openssl dgst -sha256 > /dev/null) | b2sum > /dev/null";
    const std::string twice = "bash -c \"" + command + "; " + command + "\"";
    const double peer_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto peer_start = Clock::now();
    if (std::system(twice.c_str()) != 0) {
        std::fprintf(stderr, "the peer failed\n");
        return 1;
    }
    const double peer_wall = std::chrono::duration<double>(Clock::now() - peer_start).count();
    const double peer_cpu = cpu_seconds(RUSAGE_CHILDREN) - peer_cpu_before;

    const double total = static_cast<double>(2 * mib);
    std::printf("%s", fmt::format("two reads of {} MiB\n"
                                  "hub:  {:.2f} s wall, {:.2f} ms CPU per MiB ({:.2f} on the "
                                  "reading thread)\n"
                                  "peer: {:.2f} s wall, {:.2f} ms CPU per MiB\n"
                                  "ratio (hub / peer wall): {:.2f}\n",
                                  mib, hub_wall, 1000 * hub_cpu / total, 1000 * reader_cpu / total,
                                  peer_wall, 1000 * peer_cpu / total, hub_wall / peer_wall)
                          .c_str());
    return 0;
}
