#include "async/runtime.hpp"

namespace norvel {

AsyncRuntime::AsyncRuntime() : work_(boost::asio::make_work_guard(io_)) {
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

void AsyncRuntime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace norvel
