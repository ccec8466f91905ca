/*
 * Reads the argument list of another process from the kernel and turns its raw bytes into strings.
 * On Linux process_arguments reads the cmdline file under /proc and passes it to
 * split_nul_terminated; on macOS it asks sysctl and passes the answer to parse_procargs2. Other
 * systems get an empty optional. Both parsers work on a view and return copies, so the raw buffer
 * may go afterwards.
 */
#include "platform/process_arguments.hpp"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>

namespace norvel::platform {

std::vector<std::string> split_nul_terminated(std::string_view text) {
  std::vector<std::string> parts;
  // "a\0\0b\0" gives "a", "" and "b": empty arguments are kept, and the last NUL adds no extra
  // part. A tail without a NUL still counts as a part.
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<std::vector<std::string>> parse_procargs2(std::string_view raw) {
  int argc = 0;
  if (raw.size() < sizeof argc) return std::nullopt;
  std::memcpy(&argc, raw.data(), sizeof argc);
  if (argc < 0) return std::nullopt;
  // The search starts behind argc because the number's own bytes hold zeros: a count of 2 has
  // three of them.
  auto at = raw.find('\0', sizeof argc);  // end of the executable path
  if (at == std::string_view::npos) return std::nullopt;
  at = raw.find_first_not_of('\0', at);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    // The count must be met in full. With argc 3 and two strings left, the result is nothing
    // rather than a short list. What follows the last argument is not read.
    if (at == std::string_view::npos || at >= raw.size()) return std::nullopt;
    auto end = raw.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    args.emplace_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::optional<std::vector<std::string>> process_arguments(pid_t pid) {
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (cmdline.empty()) return std::nullopt;  // gone, or a kernel thread
  return split_nul_terminated(cmdline);
#elif defined(__APPLE__)
  int argmax = 0;
  std::size_t size = sizeof argmax;
  int argmax_name[] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmax_name, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) {
    return std::nullopt;
  }
  // The buffer has the system's upper limit for arguments. sysctl then sets size to the bytes it
  // wrote, and the resize cuts the unused zeros off before parsing.
  std::string raw(static_cast<std::size_t>(argmax), '\0');
  size = raw.size();
  int args_name[] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  if (::sysctl(args_name, 3, raw.data(), &size, nullptr, 0) != 0) return std::nullopt;
  raw.resize(size);
  return parse_procargs2(raw);
#else
  (void)pid;
  return std::nullopt;
#endif
}

}  // namespace norvel::platform
