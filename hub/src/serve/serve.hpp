#pragma once

// The hub's long-running mode: brings serving up in one fixed order, each
// step that can fail ending start with its StartError; logs "hub started"
// once nothing can fail any more; serves until the two-stage stop has run;
// then lets connections drain, stops what it started and returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "pg/pool.hpp"
#include "pg/types.hpp"
#include "start_error.hpp"

namespace hub::serve {

namespace asio = boost::asio;

// The served certificate chain and its key, both PEM.
struct TlsFiles {
    std::string certificate;
    std::string key;
};

// Both paths when both are configured; otherwise none (plain HTTP, which the
// listener allows only on loopback).
std::optional<TlsFiles> tls_files(const config::Config& config);

// Logs one warning when the probe deny list is empty.
void warn_without_probe_deny(const config::Config& config);

// The label of the permitted-network rows that mirror the setting.
inline constexpr std::string_view networks_label = "PELKO_PERMITTED_NETWORKS";

// The configured networks as stored: host bits cleared, an IPv4-mapped
// network read as IPv4, each once, in the given order.
std::vector<pg::Cidr> stored_networks(const std::vector<config::Network>& networks);

// Makes the setting's rows in access.permitted_networks match `networks`:
// refuses a network inside 172.16.0.0/12 before touching the database
// (Access), deletes the setting's rows no longer configured, adds the new
// ones (a network already stored under any label is left alone), all in one
// transaction (PermittedNetworks when the database fails).
asio::awaitable<std::expected<void, StartError>> permit_networks(
    const pg::Pool& pool, const std::vector<config::Network>& networks);

// Claims the database for this hub, on a connection of the pool that the
// caller holds for as long as it serves: the permitted networks of one
// database are one hub's. Access, naming both hubs' networks, when another
// hub holds the claim; PermittedNetworks when the database fails.
asio::awaitable<std::expected<pg::Connection, StartError>> claim_database(
    const pg::Pool& pool, const std::vector<config::Network>& networks);

// Serves until stopped; success after a clean stop. Each connection lives
// on one of `lanes` (single-threaded executors, taken in turn) from accept
// to close; with none, each gets a strand of the calling executor.
asio::awaitable<std::expected<void, StartError>> serve(
    std::shared_ptr<const config::Config> config, std::vector<asio::any_io_executor> lanes = {});

}  // namespace hub::serve
