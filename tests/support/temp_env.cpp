/*
 * Gives tests a throwaway folder, temporary environment variables and whole-file text access.
 * Destructors undo the set-up, so the order in which objects are destroyed matters.
 */
#include "support/temp_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvel-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied because setenv may invalidate the pointer; an unset variable stays nullopt, distinct
  // from an empty one.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared first, so it exists before these paths are built and is removed after the
// variables are restored.
IsolatedHome::IsolatedHome()
    : home_("HOME", dir_.path().string()),
      data_home_("XDG_DATA_HOME", (dir_.path() / "share").string()),
      state_home_("XDG_STATE_HOME", (dir_.path() / "state").string()),
      config_home_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      test_data_("NORVEL_TEST_DATA_DIR", (dir_.path() / "data").string()) {}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace norvel::testing
