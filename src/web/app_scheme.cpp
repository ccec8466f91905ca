/*
 * Registers the program's own URL scheme and answers requests for it from files. A request has to
 * pass the method check, the mapping from URL to path and the opening of the file, in that order;
 * the first step that fails ends the job with an error.
 */
#include "web/app_scheme.hpp"

#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace norvel::web {

using shell::kAppScheme;
using shell::mime_type_for;
using shell::resource_path_for;

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const auto path = resource_path_for(job->requestUrl());
  // An empty path is answered as denied, while a path that cannot be opened is reported as not
  // found.
  if (path.isEmpty()) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job reads the device later; the job owns it from here.
  file->setParent(job);
  job->reply(mime_type_for(path), file.release());
}

}  // namespace norvel::web
