#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/limits.hpp"
#include "ipc/hosts.hpp"

namespace norvel {

struct StreamOptions {
  std::chrono::milliseconds reconnect_pause = limits::kFeedReconnectPause;
  std::chrono::milliseconds connect_limit = limits::kFeedConnect;
};

// Relays the engine's /traffic feed as "traffic-update" events to `events`
// until aborted, reconnecting after every end or failure. The task owns
// everything it uses.
boost::asio::awaitable<void> traffic_stream(std::shared_ptr<Broadcaster> events,
                                            std::uint16_t ctl_port, std::string secret,
                                            StreamOptions options = {});

// Relays /logs?level=<level> as "mihomo-log" events until aborted.
boost::asio::awaitable<void> log_stream(std::shared_ptr<Broadcaster> events, std::uint16_t ctl_port,
                                        std::string secret, std::string level,
                                        StreamOptions options = {});

}  // namespace norvel
