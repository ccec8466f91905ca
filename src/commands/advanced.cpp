#include "commands/advanced.hpp"

#include <chrono>
#include <cstdint>

namespace norvel::commands::advanced {

namespace {

struct FileFacts {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool exists = false;
};

Result<FileFacts> subscription_facts() {
  auto path = subscription_path();
  if (!path) return fail(path.error());
  FileFacts facts;
  facts.path = path->string();
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return facts;
  auto size = std::filesystem::file_size(*path, ec);
  if (ec) return fail(AppError::io(ec.message()));
  facts.size = size;
  facts.exists = true;
  auto written = std::filesystem::last_write_time(*path, ec);
  if (!ec) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    if (since_epoch.count() > 0)
      facts.modified_ms = static_cast<std::uint64_t>(since_epoch.count());
  }
  return facts;
}

}  // namespace

boost::asio::awaitable<Result<Json>> profile_snapshot(CommandEnv env, Args) {
  auto look = run_blocking(env.services(), "profile snapshot", subscription_facts,
                           limits::kBlockingPlatformStep);
  auto facts = co_await std::move(look);
  if (!facts) co_return fail(facts.error());
  Json out;
  out["path"] = facts->path;
  out["sizeBytes"] = facts->size;
  out["modifiedAtMs"] = facts->modified_ms;
  out["exists"] = facts->exists;
  co_return out;
}

}  // namespace norvel::commands::advanced
