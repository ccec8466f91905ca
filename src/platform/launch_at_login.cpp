/*
 * Holds the parts of launch at login that both platforms share: finding the program's own path,
 * and writing, checking and deleting the registration file. The platform's implementation is
 * chosen at compile time. Making sure the registration is current means comparing the file on disk
 * with the text wanted now, and enabling again only when they differ.
 */
#include "platform/launch_at_login.hpp"

#include "persistence/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/macos/launch_agent.hpp"
#else
#include "platform/linux/autostart.hpp"
#endif

namespace norvel::platform {

namespace {

Result<std::string> executable_path_text() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  // With no room given, this call fails and stores the needed size in `size`, which then sizes the
  // buffer for the second call.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return fail(AppError::internal("current_exe: path buffer too small"));
  }
  char resolved[PATH_MAX];
  // The reported path may contain symlinks or relative parts; realpath turns it into an absolute
  // one.
  if (::realpath(buffer.data(), resolved) == nullptr) {
    return fail(AppError::internal(std::string("current_exe: ") + std::strerror(errno)));
  }
  return std::string(resolved);
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::internal("current_exe: " + ec.message()));
  return path.string();
#endif
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a continuation byte or an
    // invalid lead.
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Strips the length bits from the lead byte. For E2 82 AC the length is 3 and the mask 0x0F,
    // leaving 2; the two following bytes add six bits each, giving 0x20AC.
    std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMinimum is indexed by length. C0 80 decodes to 0, below the two-byte minimum of 0x80, so it
    // is refused as overlong.
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

Result<std::string> current_executable() {
  auto path = executable_path_text();
  if (!path) return path;
  if (!valid_utf8(*path)) return fail(AppError::internal("exe path not utf-8"));
  return path;
}

Status write_registration_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(AppError::io(ec.message()));
  // launchd refuses agent files that others may write.
  return replace_file(path, text, 0644);
}

Result<bool> registration_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // Looks at the entry itself without following a symlink, so a dangling link still counts as
  // present.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec.message()));
  return status.type() != std::filesystem::file_type::not_found &&
         status.type() != std::filesystem::file_type::none;
}

Status delete_registration_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A file that is already gone counts as deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec.message()));
  return {};
}

Status ensure_launch_at_login(LaunchAtLogin& launch) {
  auto file = launch.registration_file();
  if (!file) return fail(file.error());
  auto wanted = launch.registration_text();
  if (!wanted) return fail(wanted.error());
  std::error_code ec;
  if (std::filesystem::is_regular_file(*file, ec)) {
    // A read error is not reported: an unreadable file is treated like an outdated one and leads
    // to enable().
    if (auto current = read_file(*file); current && *current == *wanted) return {};
  }
  return launch.enable();
}

std::shared_ptr<LaunchAtLogin> make_launch_at_login() {
#ifdef __APPLE__
  return std::make_shared<macos::LaunchAgent>();
#else
  return std::make_shared<linux_desktop::XdgAutostart>();
#endif
}

}  // namespace norvel::platform
