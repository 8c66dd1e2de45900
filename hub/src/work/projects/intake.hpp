#pragma once

// The catalogue's side of a GitHub sync: the intake the sources engine
// drives page by page. The GitHub provider reads each reply and picks the
// next request; what it reads is written into the catalogue on the page's
// transaction, which the engine commits with its own bookkeeping.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/sources/intake.hpp"

namespace hub::work::projects::intake {

class RepositoryIntake final : public engine::sources::Intake {
  public:
    std::string_view source() const override;            // "github"
    engine::extensions::Key extension() const override;  // "projects"
    std::string_view slice_key() const override;         // "github.projects"
    boost::json::value begin(const boost::json::value& stored) const override;
    std::optional<engine::sources::Request> next_request(
        const boost::json::value& slice) const override;
    boost::asio::awaitable<std::expected<engine::sources::Taken, engine::sources::IntakeError>>
    take(pg::Transaction& tx, const engine::sources::Page& page) const override;
    boost::asio::awaitable<std::expected<std::uint64_t, engine::sources::IntakeError>> forget(
        pg::Transaction& tx, engine::sources::SourceAccountId account) const override;
    // What runs use: the provider's state kept for the run, each page
    // storing only its edits.
    std::unique_ptr<engine::sources::Working> start(
        const boost::json::value& stored) const override;
};

// The one intake the hub registers, shared.
engine::sources::SharedIntake shared();

// Why a repository record is not taken, when it is not: "the repository
// name is not owner/name of at most 300 characters".
bool usable_name(std::string_view full_name);

}  // namespace hub::work::projects::intake
