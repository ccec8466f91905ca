#include "async/runtime.hpp"

#include <future>
#include <memory>

namespace norvel {

AsyncRuntime::AsyncRuntime() : work_(boost::asio::make_work_guard(io_)) {
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

void AsyncRuntime::stop_all() {
  stopping_.store(true);
  work_.reset();
  io_.stop();
  // The workers never block, so joining them is quick.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  for (auto* pool : {&blocking_, &page_requests_, &updates_, &keychain_, &lookups_}) pool->stop();
}

bool AsyncRuntime::shutdown_within(std::chrono::milliseconds limit) {
  if (joined_) return true;
  if (!joiner_.valid()) {
    stop_all();
    // The join runs on a thread of its own so the wait can end; when it does
    // not finish in time that thread is left behind with the pools.
    auto done = std::make_shared<std::promise<void>>();
    joiner_ = done->get_future().share();
    std::thread([this, done] {
      for (auto* pool : {&blocking_, &page_requests_, &updates_, &keychain_, &lookups_})
        pool->join();
      done->set_value();
    }).detach();
  }
  if (joiner_.wait_for(limit) != std::future_status::ready) return false;
  joined_ = true;
  return true;
}

void AsyncRuntime::shutdown() {
  if (joined_) return;
  if (joiner_.valid()) {
    joiner_.wait();  // a timed join already runs
    joined_ = true;
    return;
  }
  stop_all();
  for (auto* pool : {&blocking_, &page_requests_, &updates_, &keychain_, &lookups_}) pool->join();
  joined_ = true;
}

}  // namespace norvel
