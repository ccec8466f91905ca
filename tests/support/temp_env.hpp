#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace norvel::testing {

// A private temporary folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it with nullopt) for the lifetime
// of the object, restoring the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Every test runs as its own user: HOME, the XDG folders and the data
// directory all point into one temporary folder.
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path log_dir() const { return dir_.path() / "state/NorvelVPN/logs"; }

 private:
  TempDir dir_;
  ScopedEnv home_, data_home_, state_home_, config_home_, test_data_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace norvel::testing
