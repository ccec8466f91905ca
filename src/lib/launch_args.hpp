#pragma once

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

// The program's command line as start-up and the running instance read it.
namespace norvel::lib {

inline constexpr const char* kSilentFlag = "--silent";
inline constexpr const char* kShowFlag = "--show";

struct LaunchFlags {
  bool silent = false;
  bool show = false;
};

// Exact, case-sensitive matches among the arguments after the program path.
LaunchFlags scan_flags(const std::vector<std::string>& argv);

// What a second launch hands to the running instance.
struct Handover {
  std::vector<std::string> args;  // the full argument list, program path first
  std::string cwd;
};

QByteArray encode_handover(const Handover& handover);
// Nothing for anything that is not a hand-over message.
std::optional<Handover> decode_handover(const QByteArray& message);

}  // namespace norvel::lib
