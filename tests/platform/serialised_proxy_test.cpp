#include "platform/serialised_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace norvel::platform {
namespace {

// Records the order of operations and whether two ever ran at once; the
// first clear waits at a gate so a test can queue calls behind it.
class GatedProxy final : public SystemProxy {
 public:
  Status set(const std::string&, std::uint16_t port) override {
    enter("set " + std::to_string(port));
    return {};
  }
  Status clear() override {
    enter("clear");
    return {};
  }
  Result<std::optional<ProxyEndpoint>> current() override { return std::optional<ProxyEndpoint>{}; }
  std::string_view backend_name() const override { return "gated"; }

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<std::string> order;
  std::atomic<int> overlaps = 0;

 private:
  void enter(std::string what) {
    if (active_.fetch_add(1) != 0) ++overlaps;
    if (!first_done_.exchange(true)) opened.wait();
    order.push_back(std::move(what));
    active_.fetch_sub(1);
  }
  std::atomic<int> active_ = 0;
  std::atomic<bool> first_done_ = false;
};

void wait_for_pending(const SerialisedSystemProxy& proxy, std::uint64_t count) {
  while (proxy.pending() < count) std::this_thread::yield();
}

TEST(SerialisedProxy, LateClearFinishesFirstAndQueuedCallsKeepTheirOrder) {
  auto owned = std::make_unique<GatedProxy>();
  GatedProxy& inner = *owned;
  SerialisedSystemProxy proxy(std::move(owned));

  // A clear whose caller gave up, still running; then a set, then a later
  // clear, each called while the previous one waits.
  std::thread late_clear([&] { (void)proxy.clear(); });
  wait_for_pending(proxy, 1);
  std::thread next_set([&] { (void)proxy.set("127.0.0.1", 7890); });
  wait_for_pending(proxy, 2);
  std::thread later_clear([&] { (void)proxy.clear(); });
  wait_for_pending(proxy, 3);

  inner.gate.set_value();
  late_clear.join();
  next_set.join();
  later_clear.join();

  EXPECT_EQ(inner.order, (std::vector<std::string>{"clear", "set 7890", "clear"}));
  EXPECT_EQ(inner.overlaps, 0);
  EXPECT_EQ(proxy.pending(), 0u);
}

}  // namespace
}  // namespace norvel::platform
