/*
 * Makes calls to a wrapped proxy take turns. Each operation holds a Turn on its stack, which draws
 * a number and blocks until serving_ reaches it; its destructor lets the next one in. The mutex
 * guards only the two counters and is free during the inner call, so pending() can answer while a
 * slow operation runs.
 */
#include "platform/serialised_proxy.hpp"

namespace norvel::platform {

// A ticket: taken on entry, waits until it is served, hands over on exit.
class SerialisedSystemProxy::Turn {
 public:
  explicit Turn(SerialisedSystemProxy& owner) : owner_(owner) {
    std::unique_lock lock(owner_.mutex_);
    const auto ticket = owner_.next_ticket_++;
    // With serving_ at 3, ticket 5 sleeps until 3 and 4 have finished.
    owner_.turn_changed_.wait(lock, [&] { return owner_.serving_ == ticket; });
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.serving_;
    }
    // All waiters share one condition variable but wait for different tickets: waking just one
    // could pick the wrong thread and leave the next in line asleep.
    owner_.turn_changed_.notify_all();
  }

 private:
  SerialisedSystemProxy& owner_;
};

SerialisedSystemProxy::SerialisedSystemProxy(std::unique_ptr<SystemProxy> inner)
    : inner_(std::move(inner)) {}

Status SerialisedSystemProxy::set(const std::string& host, std::uint16_t port) {
  // Needs its name: an unnamed temporary would give up the turn before the inner call.
  Turn turn(*this);
  return inner_->set(host, port);
}

Status SerialisedSystemProxy::clear() {
  Turn turn(*this);
  return inner_->clear();
}

Result<std::optional<ProxyEndpoint>> SerialisedSystemProxy::current() {
  Turn turn(*this);
  return inner_->current();
}

Result<bool> SerialisedSystemProxy::clear_left_behind(const ProxyEndpoint& left_behind) {
  Turn turn(*this);
  return inner_->clear_left_behind(left_behind);
}

std::uint64_t SerialisedSystemProxy::pending() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

}  // namespace norvel::platform
