/*
 * Fetches one installer over http(s) into a file that already exists, and supplies the steps
 * around that: name checks, the folder, a uniquely named partial file and a hash.
 * create_partial_file has to come before download_to_file, which opens its target without creating
 * it. During the transfer libcurl calls write_chunk and watch_transfer, which share one Transfer
 * and record in it why they stopped. download_to_file turns that record into an error once curl
 * returns. It checks the size only; comparing the result of sha256_file is a separate step for the
 * caller.
 */
#include "core/updater/updater_download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "core/http/curl_handle.hpp"
#include "core/updater/updater_info.hpp"
#include "persistence/config_file.hpp"
#include "platform/process_run.hpp"
#include "platform/unique_fd.hpp"

namespace norvel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kHashBlock = 64 * 1024;

std::string system_error(int error) {
  return std::strerror(error);
}

// Six bytes become twelve hex digits, high half first: the byte 0xA3 gives "a3".
std::string random_suffix() {
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Uniqueness, not secrecy, is what counts here.
    auto seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                static_cast<std::uint64_t>(::getpid());
    // Takes the seed's low byte first and shifts it out, so the six bytes are its low 48 bits,
    // where the clock changes fastest.
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(seed);
      seed >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

struct EvpFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Why a transfer was stopped from inside a callback.
enum class Stop { None, WriteFailed, Oversize, Idle, Cancelled };

// Lives on download_to_file's stack and only borrows what it points to. That holds because
// curl_easy_perform blocks and runs the callbacks on the calling thread, so no lock is needed
// either.
struct Transfer {
  CURL* client = nullptr;
  int fd = -1;
  const DownloadRequest* request = nullptr;
  const DownloadProgress* progress = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  std::uint64_t count = 0;
  std::uint64_t total = 0;  // 0 until the first chunk settles it
  Clock::time_point last_progress;
  Clock::time_point last_data;
  Stop stop = Stop::None;
  // errno is kept here because later calls may overwrite it before the error is reported.
  int write_error = 0;
  // The size the body would have reached with the refused chunk; count covers only chunks written
  // in full.
  std::uint64_t overrun = 0;

  // The server's exact length when it states one, else the expected size, else 1.
  void settle_total() {
    if (total != 0) return;
    curl_off_t length = -1;
    curl_easy_getinfo(client, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // curl reports -1 when the server gave no length.
    if (length >= 0) {
      total = static_cast<std::uint64_t>(length);
    } else {
      total = request->expected_size;
    }
    // Zero means "not settled", so even an empty body gets a total of 1.
    if (total == 0) total = 1;
  }
};

// Returning anything but the chunk's length makes curl abort with a general write error, so each
// early return first sets stop to the real cause.
std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const std::size_t length = size * count;
  transfer.settle_total();
  const auto expected = transfer.request->expected_size;
  // Checked before writing, so the file never grows past the expected size. With 1000 expected and
  // 900 written, a chunk of 200 sets overrun to 1100 and none of it is stored.
  if (expected != 0 && transfer.count + length > expected) {
    // More than announced: not the installer that was described.
    transfer.stop = Stop::Oversize;
    transfer.overrun = transfer.count + length;
    return 0;
  }
  std::size_t written = 0;
  // write may take only part of the chunk or be interrupted by a signal; the loop goes on from
  // where it stopped.
  while (written < length) {
    auto n = ::write(transfer.fd, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      transfer.stop = Stop::WriteFailed;
      transfer.write_error = errno;
      return 0;
    }
    written += static_cast<std::size_t>(n);
  }
  transfer.count += length;
  // Read after the write, so time spent on a slow disk does not count as idle time.
  const auto now = Clock::now();
  transfer.last_data = now;
  if (now - transfer.last_progress >= transfer.request->limits.progress_interval) {
    (*transfer.progress)(transfer.count, transfer.total);
    transfer.last_progress = now;
  }
  return length;
}

// curl calls this during stalls too, when write_chunk does not run. A non-zero return aborts the
// transfer. Cancellation is tested first, so it wins over an idle limit that has also passed.
int watch_transfer(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(target);
  if ((*transfer.cancelled)()) {
    transfer.stop = Stop::Cancelled;
    return 1;
  }
  // last_data starts at the beginning of the download, so connecting and waiting for the first
  // byte count towards the idle limit.
  if (Clock::now() - transfer.last_data > transfer.request->limits.idle) {
    transfer.stop = Stop::Idle;
    return 1;
  }
  return 0;
}

bool is_web_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  auto scheme = url_part(*parsed, CURLUPART_SCHEME);
  if (!scheme) return false;
  for (auto& c : *scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *scheme == "http" || *scheme == "https";
}

}  // namespace

bool is_single_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_platform_installer(std::string_view name) {
  if (kInstallerSuffix.empty()) return true;
  // The size must be strictly greater, so ".deb" alone is refused while "a.deb" passes. The
  // comparison is case-sensitive.
  return name.size() > kInstallerSuffix.size() && name.ends_with(kInstallerSuffix);
}

Result<std::filesystem::path> updates_folder() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  auto folder = *dir / "updates";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AppError::io("create " + folder.string() + ": " + ec.message()));
  return folder;
}

Result<std::filesystem::path> create_partial_file(const std::filesystem::path& final_path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto path = final_path;
    // += appends text without a separator, so "app.deb" becomes something like
    // "app.deb.0123456789ab.partial" in the same folder.
    path += "." + random_suffix() + ".partial";
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return path;
    // Only a name already taken is worth another try; a missing folder or a denied permission
    // would fail the same way each time.
    if (errno != EEXIST) {
      return fail(AppError::io("create " + path.string() + ": " + system_error(errno)));
    }
  }
  return fail(AppError::io("create " + final_path.string() + ".partial: no free name"));
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::io("read for hash: " + system_error(errno)));
  std::unique_ptr<EVP_MD_CTX, EvpFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(AppError::io("read for hash: digest unavailable"));
  }
  std::vector<char> block(kHashBlock);
  // The last short read sets the stream's fail state but gcount still gives its bytes. A file of
  // 150000 bytes is hashed as 65536, 65536 and 18928.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    auto got = in.gcount();
    if (got > 0) EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) return fail(AppError::io("read for hash: " + system_error(errno)));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Status download_to_file(const DownloadRequest& request, const DownloadProgress& progress,
                        const std::function<bool()>& cancelled) {
  // Error texts use this form of the address instead of request.url.
  const auto shown_url = redact_url(request.url);
  if (!is_web_url(request.url)) {
    return fail(AppError::permission("update source must be http(s): " + shown_url));
  }
  auto client = make_curl_easy();
  if (!client) return fail(AppError::internal("build update http client: curl_easy_init failed"));
  // Opened after the address check and the client's creation, so a failure in either leaves the
  // old content alone. Without O_CREAT a missing target is an error. Later failures leave the
  // partial content in place.
  platform::UniqueFd fd(::open(request.target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) {
    return fail(AppError::io("create " + request.target.string() + ": " + system_error(errno)));
  }

  Transfer transfer;
  transfer.client = client.get();
  transfer.fd = fd.get();
  transfer.request = &request;
  transfer.progress = &progress;
  transfer.cancelled = &cancelled;
  transfer.last_progress = transfer.last_data = Clock::now();

  CURL* c = client.get();
  const auto agent = updater_user_agent();
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so a server cannot send curl on to a file: address.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Only connecting has a fixed limit. The whole transfer has none, as a large file may rightly
  // take long; watch_transfer ends stalled ones.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  // A refusal must not write its error page into the installer's file.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_chunk);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default in curl; without this neither cancellation nor the idle
  // limit would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  QueryRedactor redact({request.url});
  // Looked at before curl's code, which says only that a callback aborted the transfer.
  switch (transfer.stop) {
    case Stop::Oversize:
      return fail(AppError::internal("size mismatch: got " + std::to_string(transfer.overrun) +
                                     " expected " + std::to_string(request.expected_size)));
    case Stop::WriteFailed:
      return fail(AppError::io("write: " + system_error(transfer.write_error)));
    case Stop::Idle:
      return fail(AppError::network("GET " + shown_url + ": no data for " +
                                    platform::describe_limit(request.limits.idle)));
    case Stop::Cancelled:
      return fail(AppError::network("GET " + shown_url + ": cancelled"));
    case Stop::None:
      break;
  }
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    return fail(AppError::network(shown_url + ": HTTP " + std::to_string(status)));
  }
  if (code != CURLE_OK) {
    std::string detail = redact(*error_buffer ? error_buffer : curl_easy_strerror(code));
    // A 2xx status means the headers had arrived, so the body broke off. A refused connection
    // leaves status 0 and gets the GET text.
    if (status >= 200 && status <= 299) {
      return fail(AppError::network("download chunk: " + detail));
    }
    return fail(AppError::network("GET " + shown_url + ": " + detail));
  }
  // CURLOPT_FAILONERROR covers 400 and above only; a 304, for example, gets here with CURLE_OK.
  if (status < 200 || status > 299) {
    return fail(AppError::network(shown_url + ": HTTP " + std::to_string(status)));
  }
  // release() gives up ownership, so the descriptor is not closed twice. If fsync fails, close is
  // skipped and fd still owns it.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return fail(AppError::io("flush: " + system_error(errno)));
  }
  // An empty body may never have reached write_chunk, which leaves the total unsettled.
  transfer.settle_total();
  progress(transfer.count, transfer.total);
  // Too many bytes were stopped in write_chunk, so this catches a body that ended early, such as
  // 800 of 1000 bytes.
  if (request.expected_size != 0 && transfer.count != request.expected_size) {
    return fail(AppError::internal("size mismatch: got " + std::to_string(transfer.count) +
                                   " expected " + std::to_string(request.expected_size)));
  }
  return {};
}

}  // namespace norvel
