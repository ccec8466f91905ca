/*
 * Launches the engine as a child process, proves that it is usable, and later stops it and gathers
 * its logs. start_sidecar() checks the subscription once, then makes a limited number of attempts,
 * each with fresh ports and a fresh secret, a newly written profile, a spawn, a readiness poll and
 * a check of the proxy port. A successful attempt hands the child to a Sidecar, which kills it on
 * destruction unless stop_sidecar() has taken it out first. The pid file in the work folder ties
 * runs together: stop_leftover_engine() uses it to find an engine that an earlier run left behind.
 */
#include "core/sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "boot_log/log.hpp"
#include "core/api.hpp"
#include "core/runtime_profile.hpp"
#include "core/yaml/parse.hpp"
#include "persistence/atomic_file.hpp"

namespace norvel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const Logger kLog{"core::sidecar"};

// Closes a socket descriptor on every path out.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Suspends the coroutine and leaves the thread free for other work, unlike the thread sleep in
// stop_leftover_engine().
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// Checks that cannot improve by retrying: run once, before any attempt.
Status check_subscription_document(std::string_view subscription) {
  // The tests go from the outside in, so the message names the first thing wrong: a document
  // holding "proxies: []" passes the mapping and sequence checks and fails as empty.
  auto document = yaml::parse(subscription);
  if (!document) return fail(AppError::internal("yaml parse: " + document.error().message));
  const auto& root = document->root();
  if (!root.is_mapping()) return fail(AppError::internal("yaml top is not mapping"));
  const auto* proxies = root.find("proxies");
  if (proxies == nullptr) return fail(AppError::internal("missing 'proxies' field"));
  if (!proxies->is_sequence()) return fail(AppError::internal("'proxies' is not a sequence"));
  if (proxies->empty()) return fail(AppError::internal("'proxies' is empty"));
  return {};
}

// No value means the log folder is unavailable. That does not stop a launch: the engine is spawned
// without output files, and log collection returns early.
std::optional<std::filesystem::path> engine_output_dir() {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*dir / "mihomo", ec);
  if (ec) return std::nullopt;
  return *dir / "mihomo";
}

struct Attempt {
  std::uint16_t mixed_port = 0;
  std::uint16_t ctl_port = 0;
  std::string secret;
};

// pick closes its socket before returning, so two calls can yield the same number. Picks of 50001
// and 50001 trigger a third, and if that gives 50002 it becomes the controller port. Any failed
// pick or a failed random source ends the attempt.
Result<Attempt> prepare_attempt(const std::function<Result<std::uint16_t>()>& pick) {
  Attempt attempt;
  auto mixed = pick();
  if (!mixed) return fail(mixed.error());
  auto ctl = pick();
  if (!ctl) return fail(ctl.error());
  if (*ctl == *mixed) {
    ctl = pick();
    if (!ctl) return fail(ctl.error());
  }
  auto secret = random_secret();
  if (!secret) return fail(secret.error());
  attempt.mixed_port = *mixed;
  attempt.ctl_port = *ctl;
  attempt.secret = std::move(*secret);
  return attempt;
}

// Polls /version until it answers, the child exits or the limit passes.
asio::awaitable<Result<std::chrono::milliseconds>> wait_until_ready(ChildProcess& child,
                                                                    const MihomoApi& api,
                                                                    const SidecarLaunch& launch) {
  const auto started = std::chrono::steady_clock::now();
  unsigned probes = 0;
  // The limit is tested between probes and does not interrupt one: with a limit of 8000 ms, a
  // probe begun at 7990 ms still runs to its own timeout.
  while (std::chrono::steady_clock::now() - started < launch.readiness_limit) {
    ++probes;
    // Looking at the child before probing reports a crash, such as one caused by a rejected
    // profile, in the next round rather than after the full limit. If the exit check itself fails,
    // the child counts as running and the probe goes ahead.
    auto exited = child.try_wait();
    if (exited && *exited) {
      auto text = "mihomo exited before ready: " + (*exited)->text();
      diag_line(text);
      kLog.warn("mihomo exited before controller became ready",
                {{"attempts", probes}, {"status", (*exited)->text()}});
      co_return fail(AppError::internal(text));
    }
    // Any failure here means "not yet", since a refused connection is normal while the engine is
    // still opening its controller port.
    if (auto version = co_await api.version(launch.probe_timeout); version) {
      const auto elapsed = elapsed_ms(started);
      diag_line("mihomo ready ctl_port=" + std::to_string(api.port()) +
                " attempts=" + std::to_string(probes) + " elapsed_ms=" + std::to_string(elapsed));
      co_return std::chrono::milliseconds(elapsed);
    }
    co_await sleep_for(launch.probe_pause);
  }
  auto message = "mihomo /version not ready after 8000ms attempts=" + std::to_string(probes) +
                 " ctl_port=" + std::to_string(api.port());
  kLog.warn("mihomo controller ready timeout", {{"attempts", probes}, {"ctl_port", api.port()}});
  diag_line(message);
  child.kill();
  co_return fail(AppError::internal(message));
}

// A good /version does not prove the proxy port is open: the engine keeps
// running when the mixed port is taken. Its own report of the port decides.
asio::awaitable<Status> confirm_mixed_port(const MihomoApi& api, std::uint16_t expected) {
  auto configs = co_await api.configs();
  if (!configs) co_return fail(configs.error());
  auto it = configs->find("mixed-port");
  // A missing or non-integer entry becomes -1, which can equal no port and so fails the
  // comparison. With 50001 expected and 0 reported, the error reads "mihomo mixed-port is 0,
  // expected 50001".
  long long actual = it != configs->end() && it->is_number_integer() ? it->get<long long>() : -1;
  if (actual != expected) {
    auto message = "mihomo mixed-port is " + std::to_string(actual) + ", expected " +
                   std::to_string(expected) + " (port taken?)";
    diag_line(message);
    co_return fail(AppError::internal(message));
  }
  co_return Status{};
}

// A failed write is only logged, because the running engine does not depend on this file. What is
// lost is the chance for stop_leftover_engine() to find the process later.
void write_pid_file(const std::filesystem::path& path, pid_t pid) {
  auto temp = path;
  temp += ".tmp";
  if (auto written = replace_file(path, temp, std::to_string(pid) + "\n", 0600); !written) {
    kLog.warn("write engine pid file failed", {{"e", written.error().debug()}});
  }
}

// The error code is dropped on purpose: a file that is already gone is the wanted result.
void remove_pid_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// Takes over the child, so from here on the process lives as long as the last shared reference,
// unless take_child() removes it first.
Sidecar::Sidecar(ChildProcess child, std::uint16_t mixed_port, std::uint16_t ctl_port,
                 std::string secret, std::filesystem::path config_path,
                 std::filesystem::path pid_file)
    : child_(std::move(child)),
      mixed_port_(mixed_port),
      ctl_port_(ctl_port),
      secret_(std::move(secret)),
      config_path_(std::move(config_path)),
      pid_file_(std::move(pid_file)) {}

Sidecar::~Sidecar() {
  // An empty child_ means take_child() handed the process to someone else, who then decides its
  // end. Otherwise the kill and the removal of the pid file happen together.
  std::lock_guard lock(child_mutex_);
  if (child_) {
    child_->kill();  // no waiting here: the last holder may be on any thread
    remove_pid_file(pid_file_);
  }
}

std::optional<pid_t> Sidecar::pid() const {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

// An empty status has two meanings: the process is still running, or the child has been taken out.
// Callers that need to tell them apart can use pid(), which has no value in the second case.
Result<std::optional<ExitStatus>> Sidecar::exit_status() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::optional<ExitStatus>{};
  return child_->try_wait();
}

std::optional<ChildProcess> Sidecar::take_child() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  std::optional<ChildProcess> taken = std::move(child_);
  // Needed because a moved-from optional still counts as holding a value. Without the reset, pid()
  // and the destructor would go on to use an emptied ChildProcess.
  child_.reset();
  remove_pid_file(pid_file_);
  return taken;
}

// Lets the kernel choose a free loopback port and returns its number. The guard closes the socket
// on return, so the port is not reserved and another process can take it before the engine binds
// it; the attempts in start_sidecar() absorb that race.
Result<std::uint16_t> pick_port() {
#ifdef SOCK_CLOEXEC
  SocketGuard socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
#else
  SocketGuard socket{::socket(AF_INET, SOCK_STREAM, 0)};
#endif
  // Has to be called straight after the failing call, while errno still belongs to it. The message
  // is built before the guard closes the socket, so the close cannot overwrite errno.
  auto os_error = [](const char* prefix) {
    return fail(AppError::internal(std::string(prefix) + std::strerror(errno)));
  };
  if (socket.fd < 0) return os_error("pick port: ");
  int on = 1;
  ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zero initialisation leaves the port at 0, which asks bind() to assign a free one.
  // getsockname() later overwrites the structure with the assigned port, in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return os_error("pick port: ");
  }
  if (::listen(socket.fd, 128) != 0) return os_error("pick port: ");
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return os_error("local_addr: ");
  }
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

// Turns 32 random bytes into 64 lowercase hex digits, high half first: the byte 0xA7 gives 10 and
// 7, written as "a7". A failing random source is reported rather than replaced by a weaker one.
Result<std::string> random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(AppError::internal("random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(64);
  for (unsigned char b : bytes) {
    secret += kHex[b >> 4];
    secret += kHex[b & 0x0F];
  }
  return secret;
}

std::filesystem::path engine_program(const std::optional<std::filesystem::path>& resource_dir) {
#ifdef __APPLE__
  constexpr const char* kName = "mihomo-x86_64-apple-darwin";
#else
  constexpr const char* kName = "mihomo-x86_64-unknown-linux-gnu";
#endif
  // Without a resource folder the result is a bare relative name. start_sidecar() tests it with
  // exists(), which looks in the current directory and does not search PATH.
  if (!resource_dir) return "mihomo";
  return *resource_dir / "binaries" / kName;
}

asio::awaitable<Result<SidecarPtr>> start_sidecar(SidecarLaunch launch) {
  std::error_code ec;
  // A missing program is reported as CoreNotRunning before any folder or file is created. An error
  // while looking counts as missing too.
  if (!std::filesystem::exists(launch.program, ec)) co_return fail(AppError::core_not_running());
  std::filesystem::create_directories(launch.work_dir, ec);
  if (ec) co_return fail(AppError::io(ec.message()));
  if (auto checked = check_subscription_document(launch.subscription); !checked) {
    co_return fail(checked.error());
  }

  const auto config_path = launch.work_dir / "config.yaml";
  const auto pid_file = launch.work_dir / "mihomo.pid";
  auto output_dir = engine_output_dir();
  AppError last_error = AppError::internal("no attempt made");

  // Everything that depends on the ports is rebuilt per attempt, so a port lost to another process
  // does not spoil the next one. After the last attempt the latest error is returned.
  for (int attempt_no = 1; attempt_no <= kSpawnAttempts; ++attempt_no) {
    // The lambda captures by reference and is awaited in the same expression. That matters because
    // the coroutine reads its captures through the closure object, which is destroyed at the end
    // of this statement; storing the awaitable and awaiting it later would leave them dangling.
    auto attempt = co_await [&]() -> asio::awaitable<Result<SidecarPtr>> {
      auto ports =
          prepare_attempt(launch.port_picker ? launch.port_picker
                                             : std::function<Result<std::uint16_t>()>(pick_port));
      if (!ports) co_return fail(ports.error());
      auto profile = core::build_runtime_profile(
          launch.subscription, core::ProfileParams{"127.0.0.1", ports->secret, launch.log_level,
                                                   ports->mixed_port, ports->ctl_port});
      if (!profile) co_return fail(profile.error());
      auto temp = config_path;
      temp += ".tmp";
      // The profile carries node passwords and the controller secret.
      if (auto written = replace_file(config_path, temp, *profile, 0600); !written) {
        co_return fail(written.error());
      }

      // stop_leftover_engine() recognises an engine by its program path and by "-d" followed by
      // the work folder, so a change to these arguments must be matched there.
      SpawnOptions spawn{launch.program,
                         {"-d", launch.work_dir.string(), "-f", config_path.string()},
                         output_dir ? std::optional(*output_dir / "stdout.log") : std::nullopt,
                         output_dir ? std::optional(*output_dir / "stderr.log") : std::nullopt,
                         true};
      auto child = ChildProcess::spawn(spawn);
      if (!child) co_return fail(child.error());
      // Written before the readiness wait, so that if this process dies while the engine is
      // starting, the next run can still find it.
      write_pid_file(pid_file, child->pid());
      diag_line("mihomo spawned pid=" + std::to_string(child->pid()) +
                " mixed_port=" + std::to_string(ports->mixed_port) +
                " ctl_port=" + std::to_string(ports->ctl_port) + " config=" + config_path.string());

      MihomoApi api(ports->ctl_port, ports->secret);
      auto ready = co_await wait_until_ready(*child, api, launch);
      // Carries the outcome of both checks, so a readiness failure and a wrong proxy port share
      // the clean-up below. The port is checked only when the controller has answered.
      Status confirmed;
      if (ready) {
        confirmed = co_await confirm_mixed_port(api, ports->mixed_port);
      } else {
        confirmed = fail(ready.error());
      }
      if (!confirmed) {
        child->kill();  // the ChildProcess going out of scope does the same; be explicit
        remove_pid_file(pid_file);
        co_return fail(confirmed.error());
      }
      // Moving the child passes on the duty to kill it: earlier exits from the attempt rely on the
      // local ChildProcess, later ones on the Sidecar.
      auto sidecar =
          std::make_shared<Sidecar>(std::move(*child), ports->mixed_port, ports->ctl_port,
                                    ports->secret, config_path, pid_file);
      sidecar->set_ready_after(*ready);
      co_return sidecar;
    }();

    if (attempt) {
      const auto& sidecar = *attempt;
      kLog.info("mihomo sidecar started",
                {{"mixed_port", sidecar->mixed_port()}, {"ctl_port", sidecar->ctl_port()}});
      if (attempt_no > 1)
        kLog.info("mihomo started after port-race retry", {{"attempt", attempt_no}});
      co_return sidecar;
    }
    last_error = attempt.error();
    diag_line("mihomo spawn attempt failed attempt=" + std::to_string(attempt_no) +
              " error=" + last_error.debug());
    // Collected after a failed attempt and before the next spawn, so the log files are copied
    // while they still describe this failure.
    collect_mihomo_logs(launch.work_dir);
    kLog.warn("mihomo spawn / wait_until_ready failed; will retry with fresh ports",
              {{"attempt", attempt_no}, {"e", last_error.debug()}});
  }
  co_return fail(last_error);
}

asio::awaitable<void> stop_sidecar(SidecarPtr sidecar, std::chrono::milliseconds wait_limit) {
  // Taking the child first makes a second stop of the same sidecar return at once, and keeps the
  // destructor from killing the process again.
  auto child = sidecar->take_child();
  if (!child) co_return;
  // Once a child is reaped its pid may belong to an unrelated process, so no signal is sent to it.
  if (!child->reaped()) child->kill();
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    // Polling lets the coroutine yield between checks where a blocking wait would hold the thread.
    // The status is read before the limit is tested, so even a limit of zero gets one look, and a
    // failed check ends the wait because more polling would not help.
    auto status = child->try_wait();
    if (!status) {
      kLog.warn("mihomo wait failed after kill", {{"e", status.error().debug()}});
      co_return;
    }
    if (*status) {
      kLog.info("mihomo sidecar stopped", {{"status", (*status)->text()}});
      co_return;
    }
    if (std::chrono::steady_clock::now() - started >= wait_limit) {
      kLog.warn(
          "mihomo wait timed out after kill; leaking handle",
          {{"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count()}});
      co_return;
    }
    co_await sleep_for(10ms);
  }
}

// Copies the regular files from the engine's own "logs" folder into the application's log folder,
// replacing those with the same name; subfolders are skipped. Errors go into ec and are ignored,
// so one file that cannot be copied does not hold back the rest.
void collect_mihomo_logs(const std::filesystem::path& folder) {
  auto source = folder / "logs";
  std::error_code ec;
  if (!std::filesystem::is_directory(source, ec)) {
    diag_line("mihomo log collect skipped missing source=" + source.string());
    return;
  }
  auto target = engine_output_dir();
  if (!target) return;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::filesystem::copy_file(entry.path(), *target / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

void stop_leftover_engine(const std::filesystem::path& work_dir,
                          const std::filesystem::path& program) {
  const auto pid_file = work_dir / "mihomo.pid";
  auto text = read_file(pid_file);
  if (!text) return;
  // Removed before the content is judged, so an unreadable or outdated pid is considered once and
  // does not come up again at the next start.
  remove_pid_file(pid_file);
  pid_t pid = 0;
  try {
    // stol() stops at the newline that write_pid_file() adds, so "4321\n" gives 4321. Text without
    // a number, or with one too large, throws and ends the function.
    pid = static_cast<pid_t>(std::stol(*text));
  } catch (const std::exception&) {
    return;
  }
  // kill() gives zero and negative numbers a special meaning, addressing groups of processes, and
  // 1 is the init process. Our own pid can appear when the system has reused the number.
  if (pid <= 1 || pid == ::getpid()) return;
#ifdef __linux__
  // The pid may have been reused since: act only on a process started with
  // our program and our work folder.
  auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return;
  std::vector<std::string> args;
  // The kernel separates the arguments with NUL bytes. "/opt/m\0-d\0/w\0" is 13 bytes long and
  // yields three arguments; after the last one, start is 13 and the loop ends. A final argument
  // without a NUL is taken up to the end.
  for (std::size_t start = 0; start < cmdline->size();) {
    auto end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  bool ours = false, same_dir = false;
  // Both the program and the folder must match as exact text, so the same path spelled differently
  // is left alone. The bound on i + 1 covers a "-d" that comes last.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == program.string()) ours = true;
    if (args[i] == "-d" && i + 1 < args.size() && args[i + 1] == work_dir.string()) same_dir = true;
  }
  if (!ours || !same_dir) return;
  kLog.warn("stopping engine left over by an earlier run", {{"pid", pid}});
  diag_line("mihomo leftover stopped pid=" + std::to_string(pid));
  ::kill(pid, SIGKILL);
  // Signal 0 delivers nothing and only tests whether the pid exists. With 200 rounds of 10 ms,
  // this blocks the calling thread for about two seconds at most.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
    // Not our child: it is reaped by its new parent, so watch /proc instead.
    std::error_code ec;
    if (!std::filesystem::exists("/proc/" + std::to_string(pid), ec)) break;
    auto status = read_file("/proc/" + std::to_string(pid) + "/stat");
    // A zombie still answers signal 0 although it has ended and released its ports. In the stat
    // line the state follows the name in parentheses, as in "4321 (mihomo) Z 1", so this text
    // marks the process as finished.
    if (status && status->find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
#else
  (void)program;
#endif
}

}  // namespace norvel
