/*
 * Covers the small file that remembers which system proxy was set, so that a later start can undo
 * it after a run that did not clean up. The file itself is tested first, then the wrapper that
 * writes it before a set and removes it after a successful clear, and last the recovery that
 * compares the record with the proxy in force before it clears anything. An in-memory proxy takes
 * the place of the system's; tests steer it and inspect it through a Machine they keep.
 */
#include "platform/proxy_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_env.hpp"

namespace norvel::platform {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The machine's proxy as an in-memory value, with switchable failures.
struct Machine {
  std::optional<ProxyEndpoint> proxy;
  std::optional<AppError> set_error, clear_error, read_error;
  // Counts attempts, not successes: clear() adds to it before it looks at clear_error.
  int clears = 0;
};

// Holds the Machine by reference, so a test can still change and read it after the proxy object
// has been moved into a RecordingSystemProxy. The Machine must therefore be declared first and
// outlive the proxy. A switched-on error returns before the stored proxy is changed.
class MemoryProxy final : public SystemProxy {
 public:
  explicit MemoryProxy(Machine& machine, std::string name = "memory")
      : machine_(machine), name_(std::move(name)) {}
  Status set(const std::string& host, std::uint16_t port) override {
    if (machine_.set_error) return fail(*machine_.set_error);
    machine_.proxy = ProxyEndpoint{host, port};
    return {};
  }
  Status clear() override {
    ++machine_.clears;
    if (machine_.clear_error) return fail(*machine_.clear_error);
    machine_.proxy.reset();
    return {};
  }
  Result<std::optional<ProxyEndpoint>> current() override {
    if (machine_.read_error) return fail(*machine_.read_error);
    return machine_.proxy;
  }
  std::string_view backend_name() const override { return name_; }

 private:
  Machine& machine_;
  std::string name_;
};

TEST(ProxyRecordFile, RoundTripAndFilesThatAreNotRecords) {
  TempDir dir;
  auto none = load_proxy_record(dir.path());
  ASSERT_TRUE(none);
  // No file is a success holding an empty optional, unlike an unreadable file, which is an error.
  // Removing a record that is not there succeeds too.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(remove_proxy_record(dir.path()));

  // 65535 is the highest port that fits in 16 bits. The list below tries 65536, which must be
  // refused and not wrap round to 0.
  const ProxyRecord record{"gsettings", "127.0.0.1", 65535};
  ASSERT_TRUE(save_proxy_record(dir.path(), record));
  EXPECT_EQ(read_text(proxy_record_path(dir.path())),
            "{\"backend\":\"gsettings\",\"host\":\"127.0.0.1\",\"port\":65535}\n");
  auto loaded = load_proxy_record(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, record);

  for (const char* bad :
       {"", "not json", "{}", "[1]", R"({"backend":"gsettings","host":"127.0.0.1","port":65536})",
        R"({"backend":"gsettings","host":"127.0.0.1","port":-1})",
        R"({"backend":"gsettings","host":1,"port":7890})"}) {
    write_text(proxy_record_path(dir.path()), bad);
    auto result = load_proxy_record(dir.path());
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), AppError::internal("unreadable system proxy record"));
  }
}

TEST(RecordingProxy, RecordLastsFromBeforeTheSetUntilAClearThatWorked) {
  TempDir dir;
  Machine machine;
  RecordingSystemProxy proxy(std::make_unique<MemoryProxy>(machine), dir.path());
  const auto record_exists = [&] { return std::filesystem::exists(proxy_record_path(dir.path())); };

  // Written before the tools run: a set that fails half-way may have changed something.
  machine.set_error = AppError::internal("refused");
  EXPECT_FALSE(proxy.set("127.0.0.1", 7890));
  EXPECT_TRUE(record_exists());

  machine.set_error.reset();
  // A different port from the failed attempt, so the check below proves that the second set
  // replaced the record that the first one left behind.
  ASSERT_TRUE(proxy.set("127.0.0.1", 7891));
  auto record = load_proxy_record(dir.path());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, (ProxyRecord{"memory", "127.0.0.1", 7891}));

  machine.clear_error = AppError::internal("refused");
  EXPECT_FALSE(proxy.clear());
  EXPECT_TRUE(record_exists());

  machine.clear_error.reset();
  ASSERT_TRUE(proxy.clear());
  EXPECT_FALSE(record_exists());
}

TEST(RecordingProxy, UnwritableRecordDoesNotStopTheSet) {
  TempDir dir;
  // A plain file is passed where the folder should be, so no record can be created beneath it.
  write_text(dir.path() / "file", "");
  Machine machine;
  RecordingSystemProxy proxy(std::make_unique<MemoryProxy>(machine), dir.path() / "file");
  EXPECT_TRUE(proxy.set("127.0.0.1", 7890));
  EXPECT_EQ(machine.proxy, (ProxyEndpoint{"127.0.0.1", 7890}));
}

TEST(StaleProxyRecovery, DecisionTable) {
  const ProxyEndpoint ours{"127.0.0.1", 7890};
  struct Case {
    const char* name;
    std::optional<std::string> record_file;  // raw file text
    std::function<void(Machine&)> arrange;
    std::string backend = "memory";
    Result<StaleProxyOutcome> expected;
    // Whether clear() was called, not whether it worked: the last row expects true together with
    // an error.
    bool cleared;
    // The record stays only in the two rows that end in an error, so the next start can try again;
    // every other outcome leaves no record behind.
    bool record_kept;
  };
  const std::string record = R"({"backend":"memory","host":"127.0.0.1","port":7890})";
  const std::vector<Case> cases = {
      {"clean last exit", std::nullopt, [&](Machine& m) { m.proxy = ours; }, "memory",
       StaleProxyOutcome::NoRecord, false, false},
      {"still pointing at the dead port", record, [&](Machine& m) { m.proxy = ours; }, "memory",
       StaleProxyOutcome::Cleared, true, false},
      {"pointed elsewhere since", record,
       [](Machine& m) {
         m.proxy = ProxyEndpoint{"127.0.0.1", 3128};
       },
       "memory", StaleProxyOutcome::LeftAlone, false, false},
      {"switched off since", record, [](Machine&) {}, "memory", StaleProxyOutcome::LeftAlone, false,
       false},
      {"recorded by another backend", record, [&](Machine& m) { m.proxy = ours; }, "other",
       StaleProxyOutcome::LeftAlone, false, false},
      {"a host that is not loopback is never touched",
       R"({"backend":"memory","host":"10.0.0.1","port":7890})",
       [](Machine& m) {
         m.proxy = ProxyEndpoint{"10.0.0.1", 7890};
       },
       "memory", StaleProxyOutcome::LeftAlone, false, false},
      {"unreadable record", "garbage", [&](Machine& m) { m.proxy = ours; }, "memory",
       StaleProxyOutcome::LeftAlone, false, false},
      {"proxy cannot be read: try again next start", record,
       [&](Machine& m) {
         m.proxy = ours;
         m.read_error = AppError::internal("no tool");
       },
       "memory", fail(AppError::internal("no tool")), false, true},
      {"clear fails: try again next start", record,
       [&](Machine& m) {
         m.proxy = ours;
         m.clear_error = AppError::internal("refused");
       },
       "memory", fail(AppError::internal("refused")), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.record_file) write_text(proxy_record_path(dir.path()), *c.record_file);
    Machine machine;
    c.arrange(machine);
    // Taken after arrange, so a row that expects no clear can show that recovery left the proxy
    // exactly as it found it.
    const auto before = machine.proxy;
    MemoryProxy proxy(machine, c.backend);

    auto outcome = recover_stale_system_proxy(proxy, dir.path());
    // Stops the case on a mismatch, because the lines below read the value or the error of both
    // results and rely on both holding the same kind.
    ASSERT_EQ(outcome.has_value(), c.expected.has_value());
    if (outcome) {
      EXPECT_EQ(*outcome, *c.expected);
    } else {
      EXPECT_EQ(outcome.error(), c.expected.error());
    }
    EXPECT_EQ(machine.clears, c.cleared ? 1 : 0);
    if (!c.cleared) {
      EXPECT_EQ(machine.proxy, before);
    }
    EXPECT_EQ(std::filesystem::exists(proxy_record_path(dir.path())), c.record_kept);
  }
}

}  // namespace
}  // namespace norvel::platform
