/*
 * Serves the program's own pages to Qt WebEngine from embedded resources under a custom scheme.
 * AppSchemeHandler takes each request through a method check, resource_path_for and mime_type_for,
 * and replies with an open file. register_app_scheme has to run at start-up, before the web engine
 * is in use, or the scheme's syntax and flags do not apply.
 */
#include "shell/app_scheme.hpp"

#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace norvel::shell {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax means addresses with a host but no port or user name, the same shape is_app_url
  // accepts.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_url(std::string_view path) {
  QUrl url;
  url.setScheme(kAppScheme);
  url.setHost(kAppHost);
  url.setPath("/" + QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
  return url;
}

bool is_app_url(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String(kAppScheme) &&
         url.host() == QLatin1String(kAppHost) && url.userInfo().isEmpty() && url.port() == -1;
}

QString resource_path_for(const QUrl& url) {
  if (!is_app_url(url)) return {};
  // Decoded before the check below, so that an encoded "%2e%2e" is seen as "..".
  auto path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty() || path == "/") path = "/index.html";
  // Empty parts vanish: "/js//app.js" becomes ":/ui/js/app.js".
  const auto parts = path.split('/', Qt::SkipEmptyParts);
  for (const auto& part : parts) {
    if (part == "." || part == "..") return {};
  }
  return ":/ui/" + parts.join('/');
}

QByteArray mime_type_for(const QString& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},    {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},   {".map", "application/json"},
  };
  // Only the end of the name counts, so "app.js.map" is JSON and not JavaScript.
  for (const auto& [ending, type] : kTypes) {
    if (path.endsWith(QLatin1String(ending), Qt::CaseInsensitive)) return type;
  }
  return "application/octet-stream";
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const auto path = resource_path_for(job->requestUrl());
  // Empty stands for a foreign address or a path with dot parts; a well-formed path without a file
  // gets UrlNotFound below.
  if (path.isEmpty()) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The unique_ptr frees the file if opening fails; after that, the job as its parent deletes it.
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job reads the device later; the job owns it from here.
  file->setParent(job);
  job->reply(mime_type_for(path), file.release());
}

}  // namespace norvel::shell
