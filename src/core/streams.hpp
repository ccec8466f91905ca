#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "ipc/app_handle.hpp"

namespace norvel {

struct StreamOptions {
  std::chrono::milliseconds reconnect_pause{500};
};

// Relays the engine's /traffic feed as "traffic-update" events until
// aborted, reconnecting after every end or failure. `app` must outlive the task.
boost::asio::awaitable<void> traffic_stream(const AppHandle& app, std::uint16_t ctl_port,
                                            std::string secret, StreamOptions options = {});

// Relays /logs?level=<level> as "mihomo-log" events until aborted.
boost::asio::awaitable<void> log_stream(const AppHandle& app, std::uint16_t ctl_port,
                                        std::string secret, std::string level,
                                        StreamOptions options = {});

}  // namespace norvel
