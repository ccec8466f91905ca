/*
 * Reads back what the engine printed, turns a refused profile into text for the user, and keeps
 * the output files bounded. An offset taken with output_size lets read_output_since return only
 * later text, which announces_geo_download and refusal_in search for fixed phrases. refusal_in
 * unescapes and redacts the line before anything else uses it, so refusal_message builds on text
 * already cut down. No state is kept between calls.
 */
#include "core/engine/engine_output.hpp"

#include <array>
#include <cctype>
#include <fstream>
#include <system_error>

namespace norvel {
namespace {

// The text of msg="..." in a text-format log line, unescaped.
std::string message_of(std::string_view line) {
  constexpr std::string_view kKey = "msg=\"";
  auto at = line.find(kKey);
  // A line without the key is used whole, so the reason still carries the engine's words.
  if (at == std::string_view::npos) return std::string(line);
  std::string out;
  for (std::size_t i = at + kKey.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') break;
    // The backslash is consumed together with the character after it, so an escaped quote does not
    // end the message. Escaped newlines and tabs become spaces, which keeps the reason on one
    // line.
    if (c == '\\' && i + 1 < line.size()) {
      char next = line[++i];
      out += next == 'n' ? ' ' : next == 't' ? ' ' : next;
      continue;
    }
    out += c;
  }
  return out;
}

// The geo database behind a failed download, by the engine's wording.
std::string geo_file_in(std::string_view reason) {
  struct Marker {
    std::string_view text;
    std::string_view file;
  };
  // The first match wins, so order matters: text holding both "GeoIP.dat" and "initial GeoIP"
  // yields GeoIP.dat, not geoip.metadb.
  constexpr std::array<Marker, 6> kMarkers = {{{"download MMDB", "geoip.metadb"},
                                               {"GeoSite.dat", "GeoSite.dat"},
                                               {"GeoIP.dat", "GeoIP.dat"},
                                               {"ASN.mmdb", "ASN.mmdb"},
                                               {"initial GeoSite", "GeoSite.dat"},
                                               {"initial GeoIP", "geoip.metadb"}}};
  for (const auto& marker : kMarkers) {
    if (reason.find(marker.text) != std::string_view::npos) return std::string(marker.file);
  }
  return {};
}

bool is_address_end(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == '\n' || c == '\r' || c == '\t' || c == ')' ||
         c == ']' || c == '>';
}

}  // namespace

std::string read_output_since(const std::filesystem::path& file, std::uintmax_t offset,
                              std::size_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  auto end = static_cast<std::uintmax_t>(in.tellg());
  // A file emptied since (bounded) starts over.
  if (offset > end) offset = 0;
  // The reset above keeps this unsigned subtraction from wrapping. With offset 100, end 1000 and
  // max_bytes 300, the 900 new bytes exceed the cap, so reading starts at 700 and the first 600
  // are skipped.
  if (end - offset > max_bytes) offset = end - max_bytes;
  std::string text(static_cast<std::size_t>(end - offset), '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file can shrink between measuring and reading; this drops the zero bytes that were not
  // filled.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::uintmax_t output_size(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

bool announces_geo_download(std::string_view output) {
  // A missing file, or one found invalid (a download cut short) that goes again.
  return output.find("start download") != std::string_view::npos ||
         output.find("remove and download") != std::string_view::npos;
}

std::optional<EngineRefusal> refusal_in(std::string_view output, std::string_view secret) {
  constexpr std::string_view kMarker = "Parse config error";
  // Searching from the end picks the latest refusal when the output holds several.
  auto at = output.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto begin = output.rfind('\n', at);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  auto end = output.find('\n', at);
  auto line = output.substr(begin, end == std::string_view::npos ? end : end - begin);
  EngineRefusal refusal;
  // Unescaping comes first so that redaction sees addresses and the secret as plain text.
  refusal.reason = redact_engine_text(message_of(line), secret);
  refusal.geo_file = geo_file_in(refusal.reason);
  return refusal;
}

std::string redact_engine_text(std::string_view text, std::string_view secret) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto scheme = text.find("://", i);
    if (scheme == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    // The scheme's letters are found by walking back, but not past i, since text before i has
    // already been written out.
    auto start = scheme;
    while (start > i && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    auto host_begin = scheme + 3;
    auto host_end = host_begin;
    while (host_end < text.size() && !is_address_end(text[host_end]) && text[host_end] != '/' &&
           text[host_end] != '?' && text[host_end] != '#') {
      ++host_end;
    }
    auto address_end = host_end;
    while (address_end < text.size() && !is_address_end(text[address_end])) ++address_end;
    auto host = text.substr(host_begin, host_end - host_begin);
    // Credentials in front of the host are dropped: "user:pw@host:8080" leaves "host:8080".
    if (auto user = host.rfind('@'); user != std::string_view::npos) host.remove_prefix(user + 1);
    out += text.substr(i, start - i);
    out += text.substr(start, host_begin - start);
    out += host;
    if (address_end > host_end) out += "/…";
    i = address_end;
  }
  // An empty secret would match at every position, and the loop below would keep inserting without
  // end.
  if (secret.empty()) return out;
  for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
    out.replace(at, secret.size(), "***");
  }
  return out;
}

std::string refusal_message(const EngineRefusal& refusal) {
  if (!refusal.geo_file.empty()) {
    return "代理核心缺少地理数据 " + refusal.geo_file + "，且无法下载，未能启动：" +
           refusal.reason;
  }
  return "代理核心无法载入此订阅的配置：" + refusal.reason;
}

void bound_output_file(const std::filesystem::path& file, std::uintmax_t limit) {
  // A file of exactly the limit is left alone, and so is a missing one, which counts as 0 bytes.
  if (output_size(file) <= limit) return;
  auto older = file;
  older += ".1";
  std::error_code ec;
  std::filesystem::copy_file(file, older, std::filesystem::copy_options::overwrite_existing, ec);
  // Emptied in place rather than renamed: the engine keeps appending to this
  // very file, and an append lands at the new end.
  std::filesystem::resize_file(file, 0, ec);
}

}  // namespace norvel
