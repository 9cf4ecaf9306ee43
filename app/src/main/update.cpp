/*
 * Downloads the update manifest with libcurl within a time limit and a byte limit, and returns its
 * text unparsed. on_data appends into a Body and flags it as too large rather than grow past the
 * limit. Failures report that flag first, time-outs as their own error kind, and HTTP errors by
 * URL and status code.
 */
#include "main/update.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.h"
#include "core/version.h"

namespace qv::shell {
namespace {

constexpr const char* FAIL = "couldn't check for updates: {}";

struct Body {
  std::string bytes;
  size_t max_bytes = 0;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  // Checked before appending: with max_bytes 100 and 60 bytes held, a 50-byte chunk gives 110 and
  // ends the transfer.
  if (body->bytes.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, n);
  return n;
}

void init_curl_once() {
  // A function-local static is initialized once even across threads, so curl_global_init runs a
  // single time.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<std::optional<std::string>> fetch_update_manifest_from(const std::string& url, UpdateLimits limits) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;

  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(fmt::format(FAIL, "could not start the HTTP client"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"), &curl_slist_free_all);

  Body body;
  body.max_bytes = limits.max_bytes;
  // Zeroed so that an empty buffer after a failure means curl wrote no message.
  char message[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTP statuses of 400 and up then fail as CURLE_HTTP_RETURNED_ERROR instead of returning an
  // error page as the manifest.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string agent(USER_AGENT);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc because the abort in on_data also makes curl_easy_perform fail.
  if (body.too_large)
    return fail(fmt::format(FAIL, fmt::format("the response is larger than {} bytes",
                                              limits.max_bytes)));
  if (rc != CURLE_OK) {
    std::string text = message[0] != '\0' ? std::string(message) : curl_easy_strerror(rc);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      text = fmt::format("{}: status code {}", url, status);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error::timeout(fmt::format(FAIL, text)));
    return fail(fmt::format(FAIL, text));
  }
  return std::optional<std::string>(utf8_lossy(body.bytes));
}

Result<std::optional<std::string>> fetch_update_manifest(UpdateLimits limits) {
  std::string url = BUILT_IN_UPDATE_URL;
  // A variable set to a value that is not http(s) still passes through here and turns the check
  // off.
  if (const char* v = std::getenv("QUORVINE_UPDATE_URL")) {
    std::string value = v;
    // A value that is not valid UTF-8 is unusable: the built-in address is used instead.
    if (is_valid_utf8(value)) url = std::move(value);
  }
  return fetch_update_manifest_from(url, limits);
}

}  // namespace qv::shell
