/*
 * Builds a fresh profile from the cached subscription plus the running engine's own ports and
 * secret, and overwrites its config file only after both reading and building have succeeded.
 */
#include "core/engine/engine_profile_reload.hpp"

#include "core/engine/geo_data.hpp"
#include "core/profile/runtime_profile.hpp"
#include "persistence/atomic_file.hpp"

namespace norvel {

Status rewrite_engine_profile(const Sidecar& engine, const std::filesystem::path& subscription,
                              std::string log_level) {
  std::error_code ec;
  // Tested apart from the read so that a missing file gets its own error text; a failed test
  // counts as missing too.
  if (!std::filesystem::exists(subscription, ec)) {
    return fail(AppError::internal("subscription.yaml not present"));
  }
  auto text = read_file(subscription);
  if (!text) return fail(AppError::internal("read subscription.yaml: " + text.error().message()));
  auto profile = core::build_runtime_profile(
      *text, core::ProfileParams{"127.0.0.1", engine.secret(), std::move(log_level),
                                 engine.mixed_port(), engine.ctl_port(), geo_mirror_url()});
  if (!profile) return fail(profile.error());
  // The profile carries node passwords and the controller secret.
  return replace_file(engine.config_path(), *profile, 0600);
}

}  // namespace norvel
