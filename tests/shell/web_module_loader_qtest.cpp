#include <gtest/gtest.h>

#include "shell/web_module_loader.hpp"
#include "support/temp_env.hpp"

namespace norvel::shell {
namespace {

// Without its web module the program keeps running (tray, connection); a
// window request gets the reason instead.
TEST(WebModuleLoader, AMissingOrForeignModuleIsAnErrorAndNothingIsLoaded) {
  testing::IsolatedHome home;
  const auto not_a_plugin = home.home() / "norvel-web.so";
  testing::write_text(not_a_plugin, "not a library");
  for (const auto& path : {home.home() / "missing.so", not_a_plugin}) {
    SCOPED_TRACE(path.string());
    bool script_built = false;
    WebModuleLoader loader(path, home.home() / "webview", [&script_built] {
      script_built = true;
      return QString();
    });
    auto module = loader.module();
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(module.error().message().rfind("web module unavailable: ", 0), 0u)
        << module.error().message();
    EXPECT_EQ(loader.loaded(), nullptr);
    EXPECT_FALSE(script_built);
  }
}

}  // namespace
}  // namespace norvel::shell
