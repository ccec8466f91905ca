/*
 * Runs the update flow as coroutines that hand each blocking step, such as a request, a hash or a
 * file move, to the runtime's update pool and wait for it with a limit. An install first looks for
 * an installer already on disk, then walks the sources: download to a partial file, compare the
 * digest, rename into place, launch. A source that fails to deliver is reported to the service and
 * the next one is tried. An atomic flag keeps a second install from running beside the first.
 */
#include "core/updater/updater.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "boot_log/log.hpp"
#include "core/http/curl_handle.hpp"
#include "ipc/events.hpp"

namespace norvel {

namespace {

const Logger kLog{"core::updater"};

// Clears the one-install flag on every way out.
class InstallSlot {
 public:
  // The exchange returns the old value, so the first caller reads false and holds the slot. A
  // second caller reads true and holds nothing, and its destructor must then leave the flag alone,
  // or it would free the slot of the install still running.
  explicit InstallSlot(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  ~InstallSlot() {
    if (held_) flag_.store(false);
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// The error_code overload reports failure without throwing, so a file that is already gone is no
// problem here.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

UpdateEvent plain_event(std::string name, std::optional<std::string> source = std::nullopt) {
  return {std::move(name), std::nullopt, std::move(source)};
}

}  // namespace

Updater::Updater(AsyncRuntime& async, const AppHandle& app,
                 std::shared_ptr<platform::UrlOpener> browser, UpdaterOptions options)
    : async_(async), app_(app), browser_(std::move(browser)), options_(std::move(options)) {}

// Folds the two ways to fail into one: a step that ran returns its own result, and a wait that
// ended without one becomes an io error. The callable must therefore return a Result or Status,
// which can hold that error.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Updater::on_pool(F fn,
                                                                 std::chrono::milliseconds limit) {
  auto step = blocking(async_.update_pool(), std::move(fn), limit);
  auto outcome = co_await std::move(step);
  if (outcome) co_return std::move(*outcome);
  co_return fail(AppError::io("background task failed"));
}

// With two bases and a request limit of 10 s this gives 30 s: 20 s for the requests and one limit
// to spare. With no bases it is still one full limit.
std::chrono::milliseconds Updater::walk_limit() const {
  // Every base may take its whole request limit; the pool's wait outlasts them.
  const auto bases = static_cast<long>(options_.service.bases().size());
  return options_.service.request_timeout * (bases + 1);
}

// The job gets its own copy of the service options, so it does not depend on this object if it is
// still running after the wait has been given up.
boost::asio::awaitable<Result<std::optional<UpdateInfo>>> Updater::check() {
  const auto service = options_.service;
  auto step = on_pool([service] { return check_for_update(service); }, walk_limit());
  co_return co_await std::move(step);
}

// Calls blocking directly because the job returns void, which leaves on_pool nowhere to put an
// error. The outcome is dropped, so a failed report cannot fail the step that sent it.
boost::asio::awaitable<void> Updater::report(UpdateEvent event) {
  const auto service = options_.service;
  auto step = blocking(
      async_.update_pool(), [service, event] { report_update_event(service, event); },
      walk_limit());
  // A report that never ends is given up; it never holds the flow back longer.
  (void)co_await std::move(step);
}

boost::asio::awaitable<Status> Updater::open_download_site(std::string url) {
  if (!url.starts_with("https://")) {
    co_return fail(AppError::permission("download site must be https"));
  }
  auto browser = browser_;
  auto open = on_pool(
      [browser, url]() -> Status {
        if (!browser) return fail(AppError::internal("shell.open: no handler"));
        if (auto done = browser->open(url); !done) {
          return fail(AppError::internal("shell.open: " + done.error()));
        }
        return {};
      },
      limits::kBlockingPlatformStep);
  auto opened = co_await std::move(open);
  if (!opened) co_return opened;
  auto reported = report(plain_event("download_site_opened"));
  co_await std::move(reported);
  co_return Status{};
}

// The slot lives in this coroutine's frame, so the task has to be awaited here: the flag then
// stays set across every suspension of install_locked and is cleared when this frame ends, on
// errors as well.
boost::asio::awaitable<Result<std::filesystem::path>> Updater::install(UpdateInfo info) {
  InstallSlot slot(installing_);
  if (!slot.held()) {
    co_return fail(AppError::internal("an update is already being installed"));
  }
  auto task = install_locked(std::move(info));
  auto result = co_await std::move(task);
  co_return result;
}

// Keeps two outcomes apart: false means the file was hashed and differs, an error means it could
// not be hashed. install_locked reports only the first as a checksum failure.
boost::asio::awaitable<Result<bool>> Updater::digest_matches(std::filesystem::path path,
                                                             std::string expected) {
  auto step = on_pool(
      [path, expected]() -> Result<bool> {
        auto digest = sha256_file(path);
        if (!digest) return fail(digest.error());
        // Character for character: an upper-case digest never matches.
        return *digest == expected;
      },
      limits::kUpdateFileStep);
  co_return co_await std::move(step);
}

// Returns a Status from the job only because on_pool needs a type that can carry an error.
boost::asio::awaitable<void> Updater::discard(std::filesystem::path partial) {
  // A deletion that fails leaves the file; nothing else depends on it.
  auto step = on_pool(
      [partial]() -> Status {
        remove_quietly(partial);
        return {};
      },
      limits::kUpdateFileStep);
  (void)co_await std::move(step);
}

// The transfer can outlast this coroutine when the wait runs out, so the cancel flag is shared
// between the two. The app handle and the runtime's stop flag are captured as plain pointers and
// must outlive the job.
boost::asio::awaitable<Status> Updater::download_source(UpdateSource source,
                                                        std::filesystem::path partial,
                                                        std::uint64_t expected_size) {
  DownloadRequest request{source.url, partial, expected_size, options_.download};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const AppHandle* app = &app_;
  auto progress = [app, name = source.name](std::uint64_t downloaded, std::uint64_t total) {
    emit_download_progress(*app, name, downloaded, total);
  };
  // Given up by this wait, or the program ending: either stops the transfer.
  const std::atomic<bool>* ending = &async_.stopping();
  auto cancelled = [cancel, ending] { return cancel->load() || ending->load(); };
  auto step = blocking(
      async_.update_pool(),
      [request, progress, cancelled] { return download_to_file(request, progress, cancelled); },
      limits::kUpdateDownloadWait);
  auto outcome = co_await std::move(step);
  // An outcome is present for a finished transfer and for one that failed by itself; both are
  // passed on as they are.
  if (outcome) co_return std::move(*outcome);
  // Reached only when the wait ended without an outcome. The job may still be running, and it sees
  // this flag the next time it asks whether it is cancelled.
  cancel->store(true);
  co_return fail(AppError::io("background task failed"));
}

boost::asio::awaitable<Status> Updater::launch(std::filesystem::path installer) {
  const auto launcher = options_.launcher;
  auto step = on_pool(
      [launcher, installer]() -> Status {
        if (auto started = platform::spawn_detached(launcher, {installer.string()}); !started) {
          return fail(AppError::internal("spawn open: " + started.error()));
        }
        return {};
      },
      limits::kBlockingPlatformStep);
  co_return co_await std::move(step);
}

// Must be entered through install, which holds the slot; nothing in here guards against a second
// run.
boost::asio::awaitable<Result<std::filesystem::path>> Updater::install_locked(UpdateInfo info) {
  // Every awaited call is made into a named task first: GCC 12 destroys
  // temporaries of a co_await expression twice.
  if (!is_single_file_name(info.file_name)) {
    co_return fail(AppError::internal("update file name must be a single file name"));
  }
  // Anything else handed to the system's handler would open, not install.
  if (!is_platform_installer(info.file_name)) {
    co_return fail(AppError::internal("update file must be a " + std::string(kInstallerSuffix) +
                                      " installer"));
  }
  auto make_folder = on_pool([] { return updates_folder(); }, limits::kUpdateFileStep);
  auto folder = co_await std::move(make_folder);
  if (!folder) co_return fail(folder.error());
  // Relies on the file name check above: joining an absolute path would drop the folder, so
  // "/tmp/x" would stay "/tmp/x", and ".." would lead out of it.
  const auto installer = *folder / info.file_name;

  // An earlier attempt may have left the right installer behind.
  auto look = on_pool(
      [installer]() -> Result<bool> {
        std::error_code ec;
        // An error while looking counts as "not there" and leads to a fresh download.
        return std::filesystem::is_regular_file(installer, ec);
      },
      limits::kUpdateFileStep);
  auto present = co_await std::move(look);
  if (present && *present) {
    auto hash = digest_matches(installer, info.sha256);
    auto cached = co_await std::move(hash);
    // A digest that differs or cannot be computed is not an error here. The flow goes on to the
    // sources, and the old file stays until a rename replaces it.
    if (cached && *cached) {
      kLog.info("update artifact already cached + verified; reusing",
                {{"path", installer.string()}});
      auto start = start_installer(installer);
      co_return co_await std::move(start);
    }
  }

  auto sources = sources_in_order(info.sources);
  // Checked after the cache, so an installer already on disk can start even when the record lists
  // no sources.
  if (sources.empty()) co_return fail(AppError::internal("update has no sources"));

  // Set before every `continue` below, so when all sources fail the caller gets the error of the
  // last one tried.
  std::optional<AppError> last_error;
  for (const auto& source : sources) {
    auto started = report(plain_event("download_start", source.name));
    co_await std::move(started);
    auto make_partial =
        on_pool([installer] { return create_partial_file(installer); }, limits::kUpdateFileStep);
    auto partial = co_await std::move(make_partial);
    // A partial file that cannot be made fails this source like any other
    // download failure: logged, reported, and the next source tried.
    Status downloaded;
    if (partial) {
      auto download = download_source(source, *partial, info.file_size);
      downloaded = co_await std::move(download);
    } else {
      downloaded = fail(partial.error());
    }
    if (!downloaded) {
      const AppError error = downloaded.error();
      kLog.warn("download source failed; trying next",
                {{"source", source.name}, {"e", error.debug()}});
      UpdateEvent failed{"download_failed", error.display(), source.name};
      auto report_failed = report(std::move(failed));
      co_await std::move(report_failed);
      // The name sent is that of the source that just failed, not of the one tried next.
      auto report_fallback = report(plain_event("source_fallback", source.name));
      co_await std::move(report_fallback);
      last_error = error;
      // Without a partial file there is nothing to delete.
      if (partial) {
        auto drop = discard(*partial);
        co_await std::move(drop);
      }
      continue;
    }
    const std::filesystem::path partial_path = *partial;

    auto hash = digest_matches(partial_path, info.sha256);
    auto matches = co_await std::move(hash);
    if (!matches || !*matches) {
      // Dropped in both cases, since a file that cannot be hashed is as useless as one with the
      // wrong digest.
      auto drop = discard(partial_path);
      co_await std::move(drop);
      if (!matches) {
        last_error = matches.error();
        continue;
      }
      kLog.warn("checksum mismatch; trying next source", {{"source", source.name}});
      auto report_mismatch = report(plain_event("checksum_failed", source.name));
      co_await std::move(report_mismatch);
      last_error = AppError::internal("checksum mismatch");
      continue;
    }

    // The rename comes after the digest check, so bytes from a download reach the final name only
    // once they match. A later install can then find the file there and reuse it.
    auto move_into_place = on_pool(
        [partial_path, installer]() -> Status {
          std::error_code ec;
          std::filesystem::rename(partial_path, installer, ec);
          if (!ec) return {};
          remove_quietly(partial_path);
          return fail(AppError::io("rename " + partial_path.string() + ": " + ec.message()));
        },
        limits::kUpdateFileStep);
    auto renamed = co_await std::move(move_into_place);
    // Unlike a failed download, a failed rename ends the install without trying the remaining
    // sources.
    if (!renamed) co_return fail(renamed.error());
    kLog.info("update verified; launching installer");
    auto start = start_installer(installer);
    co_return co_await std::move(start);
  }
  if (last_error) co_return fail(std::move(*last_error));
  co_return fail(AppError::network("all update sources failed"));
}

// Shared by the cached and the downloaded path. The report is awaited before the launch, so
// "install_start" goes out even if the launcher then fails to start, and a slow service can delay
// the launch by up to walk_limit.
boost::asio::awaitable<Result<std::filesystem::path>> Updater::start_installer(
    std::filesystem::path installer) {
  auto reported = report(plain_event("install_start"));
  co_await std::move(reported);
  auto start = launch(installer);
  auto launched = co_await std::move(start);
  if (!launched) co_return fail(launched.error());
  co_return installer;
}

}  // namespace norvel
