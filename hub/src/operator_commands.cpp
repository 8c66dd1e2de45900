#include "operator_commands.hpp"

namespace hub::operator_commands {

boost::asio::awaitable<std::expected<void, StartError>> run(std::shared_ptr<const config::Config>,
                                                            Command) {
    co_return std::unexpected(StartError{.kind = StartError::Kind::OperatorCommandsMissing});
}

}  // namespace hub::operator_commands
