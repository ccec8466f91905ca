#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "boot_log/log.hpp"
#include "commands/harness.hpp"
#include "core/http/bounded_body.hpp"
#include "core/updater/updater.hpp"
#include "core/updater/updater_support.hpp"
#include "support/async_run.hpp"
#include "support/fake_hosts.hpp"
#include "support/http_server.hpp"
#include "support/panel_standin.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::http_get;
using testing::http_post_json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;
using testing::read_text;
using testing::run;
using Json = nlohmann::json;

// A port with nobody behind it.
std::string dead_base() {
  std::string base;
  {
    // Gone at the end of this block, so the port is already closed when the caller uses the
    // address.
    LoopbackHttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    base = gone.base_url();
  }
  return base;
}

class UpdaterTest : public ::testing::Test {
 public:
  // The reset has to come first, so that nothing set up earlier on the panel can affect the check.
  UpdaterTest() {
    http_post_json(panel.base_url() + "/_control/reset", "{}");
    UpdaterOptions options;
    options.service.base_urls = std::vector<std::string>{panel.base_url()};
    options.service.request_timeout = 5s;
    // Short, because the tests with a stalled mirror wait this long before the source is given up.
    options.download.idle = 1500ms;
    options.download.connect = 2s;
    // Takes the place of the real installer handler, so an install just records the path it would
    // open.
    options.launcher = launcher.program();
    updater = std::make_unique<Updater>(async, app, browser, options);
    auto found = run(async, updater->check());
    EXPECT_TRUE(found && *found) << (found ? "no update" : found.error().debug());
    // The ASSERT_ macros return from the function and cannot be used in a constructor. The
    // expectation above just records the failure, and this condition keeps a missing offer from
    // being read.
    if (found && *found) info = **found;
  }
  // Stops the runtime before any member is destroyed. The updater is declared after the runtime
  // and so goes first; work still running at that point would use it after its end.
  ~UpdaterTest() override { async.shutdown(); }

  // The extra settings belong to a mode, such as the delay between chunks. They are taken by value
  // so that the two names can be added to them.
  void mirror(const std::string& source, const std::string& mode, Json extra = Json::object()) {
    extra["source"] = source;
    extra["mode"] = mode;
    http_post_json(panel.base_url() + "/_control/mirror", extra.dump());
  }
  // A source the panel does not have, such as "nowhere", gives an address that answers 404.
  std::string file_url(const std::string& source) const {
    return panel.base_url() + "/downloads/" + source + "/" + info.file_name;
  }
  // "event source [errorCode]" per report, in order.
  std::vector<std::string> reports() const {
    auto data = Json::parse(http_get(panel.base_url() + "/_control/reports"))["data"];
    std::vector<std::string> out;
    for (const auto& r : data) {
      std::string line = r["event"].get<std::string>();
      // Events such as install_start have no source or error, and reading a JSON null as a string
      // would throw.
      if (!r["sourceName"].is_null()) line += " " + r["sourceName"].get<std::string>();
      if (!r["errorCode"].is_null()) line += " [" + r["errorCode"].get<std::string>() + "]";
      out.push_back(line);
    }
    return out;
  }
  // Waits for the outcome. The tests that need an install still under way start it with co_spawn
  // instead.
  Result<std::filesystem::path> install(UpdateInfo with) {
    return run(async, updater->install(with));
  }
  std::filesystem::path updates() const { return home.data_dir() / "updates"; }
  std::vector<std::string> files_in_updates() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception; several tests expect just that.
    for (const auto& entry : std::filesystem::directory_iterator(updates(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    // The order in which a directory is read is unspecified.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Pairs of bytes so far and total, for all the events since the fixture was made. To look at one
  // install, remember the size beforehand and skip that many.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& payload : events->payloads("update-download-progress")) {
      auto p = Json::parse(payload);
      out.emplace_back(p["downloaded"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
    }
    return out;
  }

  // Declared first so that it is in place before the other members are built and is removed after
  // them.
  testing::IsolatedHome home;
  testing::PanelStandin panel;
  testing::RecordingLauncher launcher;
  AsyncRuntime async;
  std::shared_ptr<testing::RecordingBroadcaster> events =
      std::make_shared<testing::RecordingBroadcaster>();
  AppHandle app{events, nullptr};
  std::shared_ptr<testing::RecordingOpener> browser = std::make_shared<testing::RecordingOpener>();
  // Refers to the runtime, the app handle and the browser above, so it is declared after them and
  // destroyed before them.
  std::unique_ptr<Updater> updater;
  UpdateInfo info;
};

UpdateSource source(std::string name, std::string url, std::uint32_t priority) {
  return {std::move(name), std::move(url), priority, std::nullopt};
}

TEST_F(UpdaterTest, SourcesAreTriedByPriorityAndFailuresFallBackWithReports) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, std::uint32_t>>
        sources;  // name, path, priority
    std::vector<std::string> tried;
  };
  // A lower number goes first. In the second row "w" has 0 and leads although it is listed third;
  // "x", "y" and "z" share 1 and follow as listed. Sources on "nowhere" answer 404, those on
  // "mirror" 503, and the one on "primary" delivers, which is why it comes last in both expected
  // lists.
  const std::vector<Case> cases = {
      {"priorities 2, 0, 1",
       {{"c", "primary", 2}, {"a", "nowhere", 0}, {"b", "mirror", 1}},
       {"a", "b", "c"}},
      {"equal priorities keep list order",
       {{"x", "nowhere", 1}, {"y", "mirror", 1}, {"w", "nowhere", 0}, {"z", "primary", 1}},
       {"w", "x", "y", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_post_json(panel.base_url() + "/_control/reset", "{}");
    // The installer left by the first row would be launched from the folder, and the second row
    // would download nothing.
    std::filesystem::remove_all(updates());
    mirror("mirror", "fail");
    UpdateInfo with = info;
    with.sources.clear();
    for (const auto& [name, path, priority] : c.sources) {
      with.sources.push_back(source(name, file_url(path), priority));
    }
    auto installed = install(with);
    ASSERT_TRUE(installed) << installed.error().debug();
    EXPECT_EQ(*installed, updates() / info.file_name);

    std::vector<std::string> expected;
    // Each source that fails adds a start, a failure and a fallback line. The last one delivers,
    // so the loop stops after its start line and install_start follows.
    for (std::size_t i = 0; i < c.tried.size(); ++i) {
      const auto& name = c.tried[i];
      expected.push_back("download_start " + name);
      if (i + 1 == c.tried.size()) break;
      // "b" and "y" are the names that point at the mirror set to fail above.
      const auto status = name == "y" || name == "b" ? "503" : "404";
      expected.push_back("download_failed " + name + " [network error: " +
                         file_url(name == "y" || name == "b" ? "mirror" : "nowhere") + ": HTTP " +
                         status + "]");
      expected.push_back("source_fallback " + name);
    }
    expected.push_back("install_start");
    EXPECT_EQ(reports(), expected);
    EXPECT_EQ(files_in_updates(), std::vector<std::string>{info.file_name}) << "no .partial left";
  }
  // Every successful install started the installer with its path, and only that.
  EXPECT_EQ(launcher.launched(2),
            (std::vector<std::string>{(updates() / info.file_name).string(),
                                      (updates() / info.file_name).string()}));
  // The bar ends full: the last event has all the bytes out of the stated size.
  auto last = progress().back();
  EXPECT_EQ(last, std::make_pair(info.file_size, info.file_size));
}

// Zero stands for a size that is not known. With a Content-Length the total is that length; a
// chunked body has none, so the total stays 1 while the byte count climbs to the full size.
// Whoever shows the progress must expect a count above its total.
TEST_F(UpdaterTest, ZeroFileSizeSkipsTheSizeCheckAndProgressTotalsFromTheServerOrOne) {
  for (bool stated_length : {true, false}) {
    SCOPED_TRACE(stated_length ? "content-length" : "chunked");
    // The second pass must download again and not find the first one's installer.
    std::filesystem::remove_all(updates());
    Json extra = {{"no_length", !stated_length}};
    mirror("primary", "ok", extra);
    const auto events_before = progress().size();
    UpdateInfo with = info;
    with.file_size = 0;
    auto installed = install(with);
    ASSERT_TRUE(installed) << installed.error().debug();
    auto seen = progress();
    // Guards the loop and the last check below: there must be at least one event from this
    // install.
    ASSERT_GT(seen.size(), events_before);
    const std::uint64_t total = stated_length ? info.file_size : 1;
    for (auto at = seen.begin() + static_cast<std::ptrdiff_t>(events_before); at != seen.end();
         ++at) {
      EXPECT_EQ(at->second, total);
    }
    EXPECT_EQ(seen.back().first, info.file_size) << "the final event carries every byte";
  }
}

TEST_F(UpdaterTest, CachedInstallerWithTheRightDigestIsLaunchedWithoutDownload) {
  std::filesystem::create_directories(updates());
  // The real bytes from the panel, so the digest in the offer matches them.
  testing::write_text(updates() / info.file_name, http_get(file_url("primary")));
  LoopbackHttpServer mirror_server([](const HttpRequest&) { return HttpResponse{}; });
  UpdateInfo with = info;
  // The sole source is a watched server with an empty answer, so a download would both leave a
  // request there and fail the checksum.
  with.sources = {source("watched", mirror_server.base_url() + "/installer", 0)};

  auto installed = install(with);
  ASSERT_TRUE(installed) << installed.error().debug();
  // No download was started, so there is no download_start before it.
  EXPECT_EQ(reports(), std::vector<std::string>{"install_start"});
  EXPECT_TRUE(mirror_server.requests().empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(launcher.launched(1), std::vector<std::string>{(updates() / info.file_name).string()});
}

TEST_F(UpdaterTest, WrongOrUpperCaseDigestFailsEverySourceAndKeepsTheOldFile) {
  // A stale installer from an earlier attempt stays until a good download replaces it.
  std::filesystem::create_directories(updates());
  testing::write_text(updates() / info.file_name, "stale");
  UpdateInfo with = info;
  // The digest is the right one in upper case and still counts as wrong, since the comparison is
  // exact. The characters go through unsigned char because toupper is undefined for negative
  // values.
  std::transform(with.sha256.begin(), with.sha256.end(), with.sha256.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });

  auto installed = install(with);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), AppError::internal("checksum mismatch"));
  // A checksum failure has its own event and, unlike a failed download, no source_fallback after
  // it. Both mirrors serve the same file, so both fail in the same way.
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"download_start primary", "checksum_failed primary",
                                      "download_start mirror", "checksum_failed mirror"}));
  EXPECT_EQ(files_in_updates(), std::vector<std::string>{info.file_name});
  // The new bytes did not touch the old file: it is replaced only after the digest has matched.
  EXPECT_EQ(read_text(updates() / info.file_name), "stale");
  EXPECT_TRUE(launcher.launched(0).empty());
}

// Names that leave the updates folder, and (on Linux) files that are no
// Debian package, which the system's handler would open instead of installing.
TEST_F(UpdaterTest, FileNamesThatLeaveTheUpdatesFolderOrAreNoInstallerAreRefusedUntouched) {
  // Counts everything under the home and not just the updates folder, because a name such as
  // "../NorvelVPN.deb" would put its file next to that folder.
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(home.home()),
                                    std::filesystem::recursive_directory_iterator());
  std::vector<std::string> names = {"..", "a/b", "", ".", "..\\evil", "../NorvelVPN.deb"};
  // Where no suffix is required, these names would be accepted. "NorvelVPN.deb.sh" is there
  // because it contains the suffix without ending in it.
  if (!kInstallerSuffix.empty()) {
    names.insert(names.end(),
                 {"NorvelVPN-1.1.0-linux.AppImage", "NorvelVPN.desktop", "NorvelVPN.deb.sh"});
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    UpdateInfo with = info;
    with.file_name = name;
    auto installed = install(with);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), AppError::Kind::Internal);
  }
  const auto after = std::distance(std::filesystem::recursive_directory_iterator(home.home()),
                                   std::filesystem::recursive_directory_iterator());
  EXPECT_EQ(after, before);
  // The name is checked before anything else happens: no folder is made, no report is sent and
  // nothing is launched.
  EXPECT_FALSE(std::filesystem::exists(updates()));
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(launcher.launched(0).empty());
}

// Each source that misbehaves is given up on its own, and the next one delivers.
TEST_F(UpdaterTest, MisbehavingSourcesFallBackToTheNextOne) {
  struct Case {
    const char* name;
    // Changes either the panel's mirror or the copied offer. The calls go through a reference to
    // the fixture class, which needs the fixture's members to be public.
    std::function<void(UpdaterTest&, UpdateInfo&)> arrange;
    std::string error_code;  // the start of the first source's errorCode
  };
  const std::vector<Case> cases = {
      {"stalls mid-body",
       [](UpdaterTest& t, UpdateInfo&) {
         // One minute between chunks against an idle limit of 1.5 seconds, so the limit ends the
         // download.
         t.mirror("primary", "slow", {{"chunk_delay_ms", 60000}});
       },
       "network error: GET " + file_url("primary") + ": no data for"},
      {"never answers", [](UpdaterTest& t, UpdateInfo&) { t.mirror("primary", "hang"); },
       "network error: GET " + file_url("primary") + ": no data for"},
      {"cut off mid-body", [](UpdaterTest& t, UpdateInfo&) { t.mirror("primary", "drop"); },
       "network error: download chunk: "},
      {"not a web address",
       [](UpdaterTest&, UpdateInfo& with) { with.sources[0].url = "file:///etc/passwd"; },
       "permission denied: update source must be http(s): file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the primary mirror back in order after the previous row and clears its reports.
    http_post_json(panel.base_url() + "/_control/reset", "{}");
    std::filesystem::remove_all(updates());
    UpdateInfo with = info;
    c.arrange(*this, with);
    auto installed = install(with);
    ASSERT_TRUE(installed) << installed.error().debug();
    auto seen = reports();
    // Start, failure and fallback for the primary, start for the mirror, then install_start.
    ASSERT_EQ(seen.size(), 5u) << ::testing::PrintToString(seen);
    // rfind at position 0 tests for a prefix. The end of the message depends on timing or on the
    // transport's wording.
    EXPECT_EQ(seen[1].rfind("download_failed primary [" + c.error_code, 0), 0u) << seen[1];
    EXPECT_EQ(seen[2], "source_fallback primary");
    EXPECT_EQ(seen[3], "download_start mirror");
    EXPECT_EQ(files_in_updates(), std::vector<std::string>{info.file_name});
  }
}

TEST_F(UpdaterTest, BodyLongerThanTheStatedSizeIsCutOffAtOnce) {
  UpdateInfo with = info;
  // 102400 bytes, less than the mirror really sends.
  with.file_size = 100 * 1024;
  // With a single source left, the returned error is surely that of the body that was too long.
  with.sources.resize(1);
  auto installed = install(with);
  ASSERT_FALSE(installed);
  const auto message = installed.error().message();
  ASSERT_EQ(message.rfind("size mismatch: got ", 0), 0u) << message;
  // "size mismatch: got " has 19 characters, so the number starts there; stoull stops at the first
  // character that is not a digit.
  const auto got = std::stoull(message.substr(19));
  // The count passes the limit by the chunk that crossed it, but stays below the full size because
  // the rest is not read.
  EXPECT_GT(got, with.file_size);
  EXPECT_LT(got, info.file_size) << "stopped before the whole body";
  // The partial file is removed as well.
  EXPECT_TRUE(files_in_updates().empty());
}

TEST_F(UpdaterTest, SecondInstallWhileOneRunsFailsAtOnce) {
  // 64 KiB every 100 ms keeps the first install busy while the second one is tried.
  mirror("primary", "slow", {{"chunk_delay_ms", 100}, {"chunk_bytes", 64 * 1024}});
  auto first =
      boost::asio::co_spawn(async.executor(), updater->install(info), boost::asio::use_future);
  // A progress event proves that the first install is already downloading; without this wait the
  // second could get in before it.
  ASSERT_TRUE(eventually([&] { return !progress().empty(); }));
  auto second = install(info);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AppError::internal("an update is already being installed"));
  // A bounded wait, since get() alone would hang the whole run if the install never ended.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().debug();
  // Once it ended, the next install may run (and finds the installer cached).
  auto again = install(info);
  EXPECT_TRUE(again) << again.error().debug();
}

// Quitting never waits for a mirror that stalled: the download notices the
// program ending and its thread is free long before the mirror's own limit.
TEST_F(UpdaterTest, QuittingEndsADownloadThatStalled) {
  LoopbackHttpServer stalled([](const HttpRequest&) {
    HttpResponse response;
    response.body = "the start of an installer";
    // The server sends the first bytes and then goes silent, so the download has begun when the
    // quit comes.
    response.body_fault = testing::BodyFault::Stalls;
    return response;
  });
  // A copy of the fixture's options, so the longer idle limit applies to this test's own updater
  // alone.
  auto options = updater->options();
  options.download.idle = 20s;  // far past the quit's limit
  // Declared before the runtime, so frames still waiting in the runtime go
  // before the updater they point into.
  std::unique_ptr<Updater> quitting_updater;
  AsyncRuntime quitting;
  quitting_updater = std::make_unique<Updater>(quitting, app, browser, options);
  UpdateInfo with = info;
  with.sources = {source("stalled", stalled.base_url() + "/installer", 0)};
  // The future is not read: the quit is what counts here, and it may end the install before there
  // is a result.
  auto installing = boost::asio::co_spawn(quitting.executor(), quitting_updater->install(with),
                                          boost::asio::use_future);
  // Quitting before the request has arrived would not test a download under way.
  ASSERT_TRUE(eventually([&] { return !stalled.requests().empty(); }));
  // False means that the runtime's threads were still busy when the limit ran out. The idle limit
  // of 20 seconds cannot be what freed them.
  EXPECT_TRUE(quitting.shutdown_within(limits::kShutdownJoin))
      << "the stalled download held the quit";
}

// No partial file, no download: that source failed, and says so like any
// other download failure.
TEST_F(UpdaterTest, APartialFileThatCannotBeMadeFailsTheSourceWithItsReports) {
  UpdateInfo with = info;
  // Fits as a file name; with the partial file's suffix it no longer does.
  with.file_name = std::string(250, 'n') + ".deb";
  ScopedLogCapture logs;
  auto installed = install(with);
  ASSERT_FALSE(installed);
  // The error of the last source is returned with its own kind, so the file system's failure stays
  // recognisable.
  EXPECT_EQ(installed.error().kind(), AppError::Kind::Io) << installed.error().debug();
  auto seen = reports();
  // Three reports for each of the two sources, the last one's fallback included, and no
  // install_start.
  ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "download_start primary");
  EXPECT_EQ(seen[1].rfind("download_failed primary [", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], "source_fallback primary");
  EXPECT_EQ(seen[5], "source_fallback mirror");
  EXPECT_TRUE(logs.contains("download source failed; trying next"));
  EXPECT_TRUE(files_in_updates().empty());
}

TEST_F(UpdaterTest, DownloadSiteMustBeHttpsAndIsReportedOnceOpened) {
  // The upper-case scheme is refused too, because the prefix is compared exactly.
  for (const char* url : {"http://download.example/", "HTTPS://download.example/", "ftp://x", ""}) {
    SCOPED_TRACE(url);
    auto opened = run(async, updater->open_download_site(url));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), AppError::permission("download site must be https"));
  }
  // A refused address does not get as far as the browser.
  EXPECT_TRUE(browser->urls().empty());
  auto opened = run(async, updater->open_download_site("https://download.example/get"));
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(browser->urls(), std::vector<std::string>{"https://download.example/get"});
  // The one entry is for the address that was opened; the refused ones left no report.
  EXPECT_EQ(reports(), std::vector<std::string>{"download_site_opened"});

  // A browser that cannot be started is an internal error with the opener's own text in it, unlike
  // the permission error for a bad address.
  browser->fail_with("no handler for https");
  opened = run(async, updater->open_download_site("https://download.example/get"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), AppError::internal("shell.open: no handler for https"));
}

TEST_F(UpdaterTest, ReportsCarryTheBuildAndStopAtTheFirstBaseThatAnswers) {
  LoopbackHttpServer refusing([](const HttpRequest&) {
    HttpResponse r;
    r.status = 404;
    r.reason = "Not Found";
    return r;
  });
  UpdateServiceOptions service;
  // The closed port fails and the walk goes on, the panel accepts the report and ends it, and the
  // third base is there to show that it is not asked.
  service.base_urls = std::vector<std::string>{dead_base(), panel.base_url(), refusing.base_url()};
  service.request_timeout = 5s;
  ScopedLogCapture log;
  report_update_event(service, {"download_failed", "network error: x", "primary"});

  auto data = Json::parse(http_get(panel.base_url() + "/_control/reports"))["data"];
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["platform"], "linux");
  EXPECT_EQ(data[0]["versionName"], "1.0.0");
  EXPECT_EQ(data[0]["versionCode"], 10000);
  EXPECT_EQ(data[0]["errorCode"], "network error: x");
  EXPECT_EQ(data[0]["user_agent"], "NorvelVPN-Desktop/1.0.0 (Linux)");
  // Asking on after a success would count the same event twice.
  EXPECT_TRUE(refusing.requests().empty());
  EXPECT_TRUE(log.contains("update event report failed; trying next"));

  // A 404 is an answer too: the walk ends there.
  service.base_urls = std::vector<std::string>{refusing.base_url(), panel.base_url()};
  // Without an error and a source, those fields are left out of the body and not sent as null. The
  // comparison below is on the exact text, so it also pins the order of the fields.
  report_update_event(service, {"install_start", std::nullopt, std::nullopt});
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(
      refusing.requests()[0].body,
      R"({"event":"install_start","platform":"linux","versionName":"1.0.0","versionCode":10000})");
  EXPECT_EQ(refusing.requests()[0].headers.at("content-type"), "application/json");
}

TEST_F(UpdaterTest, CheckFallsBackFromATimedOutPrimaryToTheBackupWithOneDebugLine) {
  // The same panel under two names: the first request (the primary's) never answers.
  const auto backup =
      "http://localhost:" + panel.base_url().substr(panel.base_url().rfind(':') + 1);
  // Set after the fixture's own check, so the single fault is still there for the primary and used
  // up when the backup is asked.
  http_post_json(panel.base_url() + "/_control/faults",
                 R"({"route":"/client/app/getVersion","timeout":true,"times":1})");
  UpdateServiceOptions service;
  service.base_urls = std::vector<std::string>{panel.base_url(), backup};
  // This is how long the unanswered primary holds up the check.
  service.request_timeout = 1s;
  ScopedLogCapture log;
  auto found = check_for_update(service);
  ASSERT_TRUE(found && *found) << (found ? "null" : found.error().debug());
  EXPECT_EQ((*found)->file_name, info.file_name);
  // The stand-in names its mirrors after the address it was asked on: the backup's.
  EXPECT_EQ((*found)->sources[0].url.rfind(backup, 0), 0u) << (*found)->sources[0].url;
  std::vector<std::string> debug_lines;
  for (const auto& line : log.lines()) {
    if (line.find("getVersion failed; trying next base") != std::string::npos) {
      debug_lines.push_back(line);
    }
  }
  ASSERT_EQ(debug_lines.size(), 1u);
  // A base that is passed over is no more than a debug matter as long as another one answers.
  EXPECT_EQ(debug_lines[0].rfind("DEBUG", 0), 0u) << debug_lines[0];
}

// The first base that answers with a readable envelope decides; errors walk on.
TEST(UpdateCheck, FirstReadableEnvelopeDecides) {
  // Makes a handler with a fixed answer. The text and status are captured by value because the
  // handler is used after this call has returned.
  auto body = [](std::string text, int status = 200) {
    return [text, status](const HttpRequest&) {
      HttpResponse r;
      r.status = status;
      r.reason = status == 200 ? "OK" : "Internal Server Error";
      r.body = text;
      return r;
    };
  };
  struct Case {
    const char* name;
    std::function<HttpResponse(const HttpRequest&)> first;
    std::string outcome;  // "null", "info" or the error's debug form
    bool second_asked;
  };
  // A full record without the updateAvailable flag; the "an update" row swaps the closing brace
  // for that flag and a new end.
  const std::string record =
      R"({"latestVersionName":"1.1.0","latestVersionCode":10100,"forceUpdate":false,)"
      R"("minSupportedVersionCode":9000,"title":"t","changelog":[],"fileName":"f",)"
      R"("fileSize":1,"sha256":"ab","downloadSiteUrl":"https://d","sources":[]})";
  // Anything but a true flag inside a data object means "no update", which is an answer and ends
  // the walk. A bad status, an envelope that is not an object and an incomplete record are errors,
  // so the second base is asked.
  const std::vector<Case> cases = {
      {"no update", body(R"({"data":{"updateAvailable":false}})"), "null", false},
      {"flag not a boolean", body(R"({"data":{"updateAvailable":"true"}})"), "null", false},
      {"no data", body(R"({"status":"fail","message":"x"})"), "null", false},
      {"data not an object", body(R"({"data":true})"), "null", false},
      {"an update",
       body(R"({"data":)" + record.substr(0, record.size() - 1) + R"(,"updateAvailable":true}})"),
       "info", false},
      {"status", body("{}", 500), "error", true},
      {"not an object", body("[1]"), "error", true},
      {"broken record", body(R"({"data":{"updateAvailable":true,"title":"t"}})"), "error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer first(c.first);
    // The second base always fails, so a walk that went on ends in its error.
    LoopbackHttpServer second(body("not json"));
    UpdateServiceOptions service;
    service.base_urls = std::vector<std::string>{first.base_url(), second.base_url()};
    service.request_timeout = 5s;
    auto found = check_for_update(service);
    if (c.outcome == "null") {
      ASSERT_TRUE(found) << found.error().debug();
      EXPECT_FALSE(*found);
    } else if (c.outcome == "info") {
      ASSERT_TRUE(found && *found);
      EXPECT_EQ((*found)->latest_version_code, 10100u);
    } else {
      ASSERT_FALSE(found);
      // This is the error of the second base, whose body is not JSON: when all bases fail, the
      // last error is returned and the first one's is lost.
      EXPECT_EQ(found.error().message().rfind("decode getVersion envelope: ", 0), 0u)
          << found.error().debug();
    }
    EXPECT_EQ(!second.requests().empty(), c.second_asked);
    ASSERT_FALSE(first.requests().empty());
    // The query carries the platform and the running version.
    EXPECT_EQ(first.requests()[0].target,
              "/api/v1/client/app/getVersion?platform=linux&versionName=1.0.0&versionCode=10000");
    EXPECT_EQ(first.requests()[0].headers.at("user-agent"), "NorvelVPN-Desktop/1.0.0 (Linux)");
  }
}

TEST(UpdateCheck, ErrorsOfEachKindNameTheirCause) {
  LoopbackHttpServer failing([](const HttpRequest&) {
    HttpResponse r;
    r.status = 503;
    r.reason = "Service Unavailable";
    return r;
  });
  LoopbackHttpServer broken_record([](const HttpRequest&) {
    HttpResponse r;
    // The envelope can be read, but the record in it lacks its required fields.
    r.body = R"({"data":{"updateAvailable":true,"title":"t"}})";
    return r;
  });
  // A captive portal or a broken base answering without end: never held whole.
  LoopbackHttpServer endless([](const HttpRequest&) {
    HttpResponse r;
    // One byte above the limit is enough to be refused.
    r.body = std::string(kMaxResponseBody + 1, ' ');
    return r;
  });
  struct Case {
    std::vector<std::string> bases;
    AppError::Kind kind;
    std::string message_start;
  };
  // In the row with two bases the 503 comes first and the incomplete record second, and the
  // record's error is the one returned. Its kind is Internal, while a bad status, a closed port
  // and a body that is too large are all Network.
  const std::vector<Case> cases = {
      {{failing.base_url()}, AppError::Kind::Network, "getVersion → 503 Service Unavailable"},
      {{dead_base()}, AppError::Kind::Network, "getVersion: "},
      {{failing.base_url(), broken_record.base_url()},
       AppError::Kind::Internal,
       "decode UpdateInfo: missing field `latestVersionName`"},
      {{endless.base_url()}, AppError::Kind::Network, "getVersion: response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_start);
    UpdateServiceOptions service;
    service.base_urls = c.bases;
    service.request_timeout = 5s;
    auto found = check_for_update(service);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), c.kind) << found.error().debug();
    // Just the start is compared, because a refused connection ends in the transport's own
    // wording.
    EXPECT_EQ(found.error().message().rfind(c.message_start, 0), 0u) << found.error().debug();
  }
}

}  // namespace
}  // namespace norvel
