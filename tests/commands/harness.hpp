#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/mod.hpp"
#include "persistence/keyring_memory.hpp"
#include "platform/linux/autostart.hpp"
#include "support/fake_hosts.hpp"
#include "support/temp_env.hpp"

namespace norvel::testing {

// Remembers the addresses it was asked to open; can be told to fail.
class RecordingOpener final : public platform::UrlOpener {
 public:
  Expected<void, std::string> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    if (error_) return unexpected(*error_);
    urls_.push_back(url);
    return {};
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::string> urls_;
};

struct CommandAnswer {
  commands::CommandReply reply;
  std::thread::id thread;
  bool before_return = false;  // the reply came before invoke returned

  bool ok() const { return reply.kind == commands::CommandReply::Kind::Ok; }
  // The result, the error envelope or the refusal as compact JSON text.
  std::string text() const { return reply.value.dump(); }
};

// One program's worth of command surface on an isolated home: the router
// over a real AppState, an in-memory keychain, fake windows, a recording
// browser and the real autostart entry under the test's XDG_CONFIG_HOME.
class CommandHarness {
 public:
  // `subscription`: where subscription downloads go (the built-in service
  // bases unless given).
  explicit CommandHarness(SubscriptionFetchOptions subscription = {})
      : secrets(std::make_shared<MemorySecretStore>()),
        credentials(
            std::make_shared<CredentialStore>(state, std::make_shared<Keyring>(secrets), async)),
        router(commands::CommandServices{
            .async = async,
            .state = state,
            .app = app,
            .credentials = credentials,
            .launch_at_login = std::make_shared<platform::linux_desktop::XdgAutostart>(
                platform::linux_desktop::AutostartOptions{"/opt/norvel/norvel-desktop"}),
            .url_opener = opener,
            .runtime = nullptr,
            .stop_connection = [this]() -> boost::asio::awaitable<void> {
              // What sign-out sees at the moment it stops the connection.
              stops_seen.push_back(state.snapshot().state);
              co_return;
            },
            .subscription = std::move(subscription),
            .helper_marker = home.home() / "helper.plist",
        }) {}

  CommandAnswer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                     const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    router.invoke(name, args, window, [promise, returned](commands::CommandReply reply) {
      promise->set_value({std::move(reply), std::this_thread::get_id(), !returned->load()});
    });
    returned->store(true);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
  }

  std::filesystem::path config_file() const { return home.data_dir() / "config.json"; }
  std::filesystem::path autostart_file() const {
    return home.home() / "config/autostart/com.norvel.desktop.desktop";
  }

  IsolatedHome home;
  AsyncRuntime async;
  AppState state;
  std::shared_ptr<RecordingBroadcaster> events = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  AppHandle app{events, windows};
  std::shared_ptr<MemorySecretStore> secrets;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::vector<ConnectionState> stops_seen;
  commands::CommandRouter router;
};

}  // namespace norvel::testing
