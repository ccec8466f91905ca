/*
 * Asks the service bases in turn for a newer build and posts update events to them. Both public
 * functions build one curl client, use it for each base through exchange, and leave the walk to
 * first_success. They differ in what ends the walk: a check needs a 2xx status and a readable
 * envelope, while a report takes any HTTP status. As the client outlives each exchange, exchange
 * must detach its own locals from it before returning.
 */
#include "core/updater/updater_service.hpp"

#include <memory>

#include "boot_log/log.hpp"
#include "core/http/bounded_body.hpp"
#include "core/http/curl_handle.hpp"
#include "core/http/http_status.hpp"
#include "core/subscription/service_urls.hpp"

namespace norvel {

namespace {

const Logger kLog{"core::updater"};

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Answer {
  long status = 0;
  BoundedBody body;
};

// May return a null client; both callers test for it before the first request.
CurlEasy make_client(const UpdateServiceOptions& options) {
  auto client = make_curl_easy();
  if (!client) return client;
  CURL* c = client.get();
  const auto agent = updater_user_agent();
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // Limits each request as a whole, body included. It starts anew for each base, so a walk over
  // three silent bases can take three times as long.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  return client;
}

// One request; the transport's error text when no answer came.
Expected<Answer, std::string> exchange(CURL* client, const std::string& url,
                                       const std::string* json_body) {
  Answer answer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistFree> headers;
  curl_easy_setopt(client, CURLOPT_URL, url.c_str());
  if (json_body) {
    // curl keeps a pointer to the list and does not copy it, so headers must live until the
    // transfer is over.
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(client, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(client, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(json_body->size()));
    // Setting this turns the request into a POST. curl does not copy the body either, so the
    // caller's string must stay alive and unchanged during the transfer.
    curl_easy_setopt(client, CURLOPT_POSTFIELDS, json_body->c_str());
  } else {
    curl_easy_setopt(client, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, BoundedBody::append);
  curl_easy_setopt(client, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(client, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode code = curl_easy_perform(client);
  // The buffer, the body and the header list end with this call but the client does not. Left set,
  // these pointers would dangle when the client is next used.
  curl_easy_setopt(client, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(client, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(client, CURLOPT_HTTPHEADER, nullptr);
  // Tested before curl's code, so an overlong response is reported as that and not as a general
  // transfer error.
  if (answer.body.too_large) return unexpected(std::string(kResponseTooLarge));
  if (code != CURLE_OK)
    return unexpected(std::string(*error_buffer ? error_buffer : curl_easy_strerror(code)));
  // An HTTP error status still counts as an answer here: a 404 returns normally with status 404,
  // and the caller decides what it means.
  curl_easy_getinfo(client, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// For version 1.0.0 on Linux the query is platform=linux, versionName=1.0.0 and versionCode=10000.
// The values go in without escaping, so the version name must contain only characters that are
// valid in a query.
std::string version_url(const std::string& base) {
  return base + "/api/v1/client/app/getVersion?platform=" + std::string(kPlatformWord) +
         "&versionName=" + std::string(kVersionName) +
         "&versionCode=" + std::to_string(version_code(kVersionName));
}

// A failure sends the walk on to the next base, while an empty optional is a success that ends it
// with "no update".
Result<std::optional<UpdateInfo>> ask_base(CURL* client, const std::string& base,
                                           const QueryRedactor& redact) {
  auto answer = exchange(client, version_url(base), nullptr);
  if (!answer) return fail(AppError::network(redact("getVersion: " + answer.error())));
  if (answer->status < 200 || answer->status > 299) {
    return fail(AppError::network("getVersion → " + status_with_reason(answer->status)));
  }
  nlohmann::json envelope;
  try {
    envelope = nlohmann::json::parse(answer->body.text);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::internal(std::string("decode getVersion envelope: ") + e.what()));
  }
  if (!envelope.is_object()) {
    return fail(AppError::internal("decode getVersion envelope: expected an object"));
  }
  auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_object()) return std::optional<UpdateInfo>();
  auto available = data->find("updateAvailable");
  // Only a JSON true counts; a missing flag, the string "true" or the number 1 all mean no update.
  if (available == data->end() || !available->is_boolean() || !available->get<bool>()) {
    return std::optional<UpdateInfo>();
  }
  auto info = update_info_from_json(*data);
  // Here the base did announce an update, so a record that cannot be read is a failure and the
  // next base gets its turn.
  if (!info) return fail(AppError::internal("decode UpdateInfo: " + info.error()));
  return std::optional<UpdateInfo>(std::move(*info));
}

}  // namespace

std::vector<std::string> UpdateServiceOptions::bases() const {
  // A list that was given but is empty is used as it is; the default bases do not replace it.
  return base_urls ? *base_urls : service_base_urls();
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdateServiceOptions& options) {
  auto client = make_client(options);
  if (!client) return fail(AppError::internal("build update http client: curl_easy_init failed"));
  const auto bases = options.bases();
  QueryRedactor redact(bases);
  // The predicate accepts every error, so neither a bad status nor broken JSON from one base stops
  // the walk early.
  return first_success<std::optional<UpdateInfo>>(
      bases, [&](const std::string& base) { return ask_base(client.get(), base, redact); },
      [](const AppError&) { return true; },
      [](const std::string& base, const AppError& e) {
        kLog.debug("getVersion failed; trying next base",
                   {{"base", redact_url(base)}, {"e", e.debug()}});
      },
      AppError::network("getVersion: no service base"));
}

std::string update_event_body(const UpdateEvent& event) {
  nlohmann::ordered_json body;
  body["event"] = event.event;
  body["platform"] = kPlatformWord;
  body["versionName"] = kVersionName;
  body["versionCode"] = version_code(kVersionName);
  // Optional keys are left out when they have no value, unlike in update_info_json, which writes
  // null.
  if (event.error_code) body["errorCode"] = *event.error_code;
  if (event.source_name) body["sourceName"] = *event.source_name;
  // Compact, on one line. Invalid UTF-8 in an event's text is replaced by U+FFFD; the default
  // handler would throw, and reporting must not fail.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_update_event(const UpdateServiceOptions& options, const UpdateEvent& event) {
  auto client = make_client(options);
  if (!client) {
    kLog.warn("report client build failed", {{"e", "curl_easy_init failed"}});
    return;
  }
  // Built once and kept outside the walk, because each exchange hands curl a pointer to this same
  // string.
  const auto body = update_event_body(event);
  const auto bases = options.bases();
  QueryRedactor redact(bases);
  // Any HTTP answer, whatever its status, ends the walk: the base is up.
  auto sent = first_success<long>(
      bases,
      [&](const std::string& base) -> Expected<long, std::string> {
        // A 500 is returned as a success too, so the event is not posted again to another base.
        auto answer = exchange(client.get(), base + "/api/v1/client/app/update/report", &body);
        if (!answer) return unexpected(redact(answer.error()));
        return answer->status;
      },
      [](const std::string&) { return true; },
      [](const std::string& base, const std::string& e) {
        kLog.debug("update event report failed; trying next",
                   {{"base", redact_url(base)}, {"e", e}});
      },
      std::string("no service base"));
  (void)sent;
}

}  // namespace norvel
