#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/async_run.hpp"
#include "support/temp_env.hpp"

namespace norvel::testing {

// A program that records its arguments, standing in for xdg-open.
class RecordingLauncher {
 public:
  RecordingLauncher() {
    testing::write_text(program(),
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record().string() + "'\n");
    ::chmod(program().c_str(), 0755);
  }
  std::filesystem::path program() const { return dir_.path() / "xdg-open"; }
  std::filesystem::path record() const { return dir_.path() / "argv"; }
  // The arguments of every start so far, once `expected` starts have been
  // seen (the program runs detached and may write late).
  std::vector<std::string> launched(std::size_t expected) const {
    eventually([&] { return lines().size() >= expected; });
    return lines();
  }

 private:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(record())) return out;
    std::istringstream text(read_text(record()));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }

  testing::TempDir dir_;
};

}  // namespace norvel::testing
