#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "core/connection/runtime.hpp"
#include "core/notices/notice_center.hpp"

namespace norvel {

// At start, for a signed-in user with the switch on: connects the way the
// home button does (the saved node) when the last run ended connected. A
// user who disconnected before quitting stays disconnected.
boost::asio::awaitable<void> connect_at_start(std::shared_ptr<VpnRuntime> runtime,
                                              std::shared_ptr<NoticeCenter> notices,
                                              boost::asio::thread_pool& pool);

}  // namespace norvel
