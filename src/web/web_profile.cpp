/*
 * Builds the web engine profile on demand and takes it down again. The constructor only stores its
 * inputs; get() does the whole set-up in one pass, so a profile made after release() has the same
 * storage, scheme handler and bridge script as the one before.
 */
#include "web/web_profile.hpp"

#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace norvel::web {

WebProfile::WebProfile(std::filesystem::path storage_dir, QString bridge_script)
    : storage_dir_(std::move(storage_dir)), bridge_script_(std::move(bridge_script)) {}

WebProfile::~WebProfile() {
  release();
}

void WebProfile::release() {
  // The scheme handler must outlive the profile that refers to it.
  profile_.reset();
  scheme_handler_.reset();
}

QWebEngineProfile* WebProfile::get() {
  if (profile_) return profile_.get();
  if (storage_dir_.empty()) {
    // No private folder to keep it in: the session lives in memory only.
    profile_ = std::make_unique<QWebEngineProfile>();
  } else {
    // A profile with a name can keep its data on disk; the unnamed one above is off the record.
    profile_ = std::make_unique<QWebEngineProfile>(QStringLiteral("norvel"));
    const auto storage = QString::fromStdString(storage_dir_.string());
    profile_->setPersistentStoragePath(storage);
    profile_->setCachePath(storage + "/cache");
  }
  scheme_handler_ = std::make_unique<AppSchemeHandler>();
  profile_->installUrlSchemeHandler(shell::kAppScheme, scheme_handler_.get());

  if (!bridge_script_.isEmpty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("norvel-bridge"));
    // Runs before the page's own scripts and in their world, so they can use what it defines.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridge_script_);
    profile_->scripts()->insert(script);
  }
  return profile_.get();
}

}  // namespace norvel::web
