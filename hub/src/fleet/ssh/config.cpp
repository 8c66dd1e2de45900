#include "fleet/ssh/config.hpp"

namespace hub::fleet::ssh {

namespace link::connect {

ClientConfig config() {
    ClientConfig c;
    c.inactivity = std::chrono::seconds(60);
    c.keepalive_interval = std::chrono::seconds(10);
    c.keepalive_count = 3;
    c.channel_buffer = 8;
    return c;
}

}  // namespace link::connect

namespace probe {

ClientConfig config(std::chrono::milliseconds limit) {
    ClientConfig c;
    c.inactivity = limit;
    c.keepalive_interval = std::nullopt;
    c.keepalive_count = 3;
    c.channel_buffer = 100;
    return c;
}

}  // namespace probe

}  // namespace hub::fleet::ssh
