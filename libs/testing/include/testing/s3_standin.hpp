#pragma once

// An S3-compatible bucket store for tests (scripts/s3_standin.py, run with
// Debian's /usr/bin/python3): path-style objects under one bucket, SigV4
// checked as S3 checks it, plain HTTP on loopback or HTTPS on port 443 of a
// network-namespace host. Tests read what was stored with `objects` and
// spoil the next requests with `faults`.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/netns.hpp"

namespace pelko::testing {

class S3StandIn {
  public:
    struct Object {
        std::string key;
        std::int64_t size = 0;
        std::string etag;  // quoted MD5
        std::string content_type;
        std::string cache_control;
    };

    // HTTP on 127.0.0.1, on a port of the system's choosing. Returns once it
    // listens; fails the test (and throws) when it cannot.
    S3StandIn(std::string bucket, std::string access_key_id, std::string secret);
    // HTTPS on port 443 of `host` with the certificate chain and key (PEM
    // files); the test must run as root.
    S3StandIn(std::string bucket, std::string access_key_id, std::string secret, NetnsHost& host,
              const std::string& cert_pem, const std::string& key_pem);
    ~S3StandIn();
    S3StandIn(const S3StandIn&) = delete;
    S3StandIn& operator=(const S3StandIn&) = delete;

    // "http://127.0.0.1:PORT" or "https://ADDRESS".
    const std::string& endpoint() const { return endpoint_; }
    const std::string& bucket() const { return bucket_; }
    // Files holding the two keys, as the hub's settings name them.
    std::string access_key_id_file() const { return dir_ + "/access_key_id"; }
    std::string secret_file() const { return dir_ + "/secret_access_key"; }

    // Every stored object in key order.
    std::vector<Object> objects() const;
    // The next `count` bucket requests answer 500 or 503, have their
    // connection closed, or wait five seconds first ("slow").
    void faults(int count, const std::string& kind) const;

  private:
    void prepare(const std::string& access_key_id, const std::string& secret);
    std::string control(const std::string& method, const std::string& path,
                        const std::string& body) const;

    std::string bucket_;
    std::string dir_;
    std::string endpoint_;
    NetnsHost* host_ = nullptr;
    pid_t pid_ = -1;
    std::string access_key_id_;
};

}  // namespace pelko::testing
