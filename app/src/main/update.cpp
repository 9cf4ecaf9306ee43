#include "main/update.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qv::shell {
namespace {

constexpr const char* FAIL = "couldn't check for updates: {}";

struct Body {
  std::string bytes;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->bytes.size() + n > MAX_MANIFEST_BYTES) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, n);
  return n;
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The sequence at s[i]: its length and whether it is valid UTF-8. An invalid one reports the
// length of its longest valid-looking prefix (at least 1), which becomes one replacement character.
std::pair<size_t, bool> utf8_step(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false};
    auto x = static_cast<unsigned char>(s[i + k]);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {n, true};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto [n, ok] = utf8_step(bytes, i);
    if (ok)
      out.append(bytes.substr(i, n));
    else
      out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

Result<std::optional<std::string>> fetch_update_manifest_from(const std::string& url) {
  if (!starts_with(url, "https://") && !starts_with(url, "http://")) return std::nullopt;

  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(fmt::format(FAIL, "could not start the HTTP client"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"), &curl_slist_free_all);

  Body body;
  char message[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, UPDATE_TIMEOUT_MS);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvine/0.4.0");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  CURLcode rc = curl_easy_perform(c);
  if (body.too_large)
    return fail(fmt::format(FAIL, fmt::format("the response is larger than {} bytes",
                                              MAX_MANIFEST_BYTES)));
  if (rc != CURLE_OK) {
    std::string text = message[0] != '\0' ? std::string(message) : curl_easy_strerror(rc);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      text = fmt::format("{}: status code {}", url, status);
    }
    return fail(fmt::format(FAIL, text));
  }
  return std::optional<std::string>(utf8_lossy(body.bytes));
}

Result<std::optional<std::string>> fetch_update_manifest() {
  std::string url = BUILT_IN_UPDATE_URL;
  if (const char* v = std::getenv("QUORVINE_UPDATE_URL")) {
    std::string value = v;
    // A value that is not valid UTF-8 is unusable: the built-in address is used instead.
    if (utf8_lossy(value) == value) url = std::move(value);
  }
  return fetch_update_manifest_from(url);
}

}  // namespace qv::shell
