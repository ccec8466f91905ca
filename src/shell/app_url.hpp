#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <string_view>

// The program's own pages: app://norvel/<path>, served from the page assets
// embedded in the web module.
namespace norvel::shell {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "norvel";

// The address of an embedded page ("index.html" by default).
QUrl app_url(std::string_view path = "index.html");

// The start page showing `route` (a path of the page, "/nodes") first. The
// page keeps its current route in the same query item, so its own address
// names where it is.
inline constexpr const char* kRouteQueryItem = "route";
QUrl app_url_at_route(std::string_view route);

// Whether `url` is one of the program's own pages. Only these pages get the
// bridge, and windows never leave them.
bool is_app_url(const QUrl& url);

// Whether a navigation may go ahead: only to the program's own pages.
inline bool navigation_allowed(const QUrl& url) {
  return is_app_url(url);
}

// The Qt resource path that serves `url`, or an empty string when the path
// leaves the page's folder.
QString resource_path_for(const QUrl& url);

// A MIME type by file name ending; JavaScript modules need the right one.
QByteArray mime_type_for(const QString& path);

}  // namespace norvel::shell
