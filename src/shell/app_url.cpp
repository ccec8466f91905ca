/*
 * Builds the addresses of the embedded pages, recognises them and maps them to resources and MIME
 * types. resource_path_for relies on is_app_url and reads only the path, so an address made by
 * app_url_at_route still leads to the start page's file, whatever route its query holds.
 */
#include "shell/app_url.hpp"

#include <QUrlQuery>
#include <utility>

namespace norvel::shell {

QUrl app_url(std::string_view path) {
  QUrl url;
  url.setScheme(kAppScheme);
  url.setHost(kAppHost);
  url.setPath("/" + QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
  return url;
}

QUrl app_url_at_route(std::string_view route) {
  auto url = app_url();
  QUrlQuery query;
  // Encoded whole: a route's own query ("?redirect=/home") stays one value.
  const auto text = QString::fromUtf8(route.data(), static_cast<qsizetype>(route.size()));
  // "/nodes" is stored as "%2Fnodes", and an "&" inside the route becomes "%26" instead of
  // starting another item. The encoded text is plain ASCII, so Latin-1 loses nothing.
  query.addQueryItem(kRouteQueryItem, QString::fromLatin1(QUrl::toPercentEncoding(text)));
  url.setQuery(query);
  return url;
}

bool is_app_url(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String(kAppScheme) &&
         url.host() == QLatin1String(kAppHost) && url.userInfo().isEmpty() && url.port() == -1;
}

QString resource_path_for(const QUrl& url) {
  if (!is_app_url(url)) return {};
  auto path = url.path(QUrl::FullyDecoded);
  // An address with no path and one with a bare slash both give ":/ui/index.html".
  if (path.isEmpty() || path == "/") path = "/index.html";
  const auto parts = path.split('/', Qt::SkipEmptyParts);
  // Compares whole parts: a file named "a..b.js" passes, while "/../a.js" yields the empty string.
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
  // Case is ignored, so "LOGO.PNG" is image/png; a name that matches no ending falls through to
  // the generic type.
  for (const auto& [ending, type] : kTypes) {
    if (path.endsWith(QLatin1String(ending), Qt::CaseInsensitive)) return type;
  }
  return "application/octet-stream";
}

}  // namespace norvel::shell
