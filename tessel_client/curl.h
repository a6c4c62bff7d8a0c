#pragma once
// The direct client's libcurl wrapper (one easy handle with its TLS flags and proxy), and the
// body and header receivers the agent transport shares with it.

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel_client/request.h"

namespace tessel {

class Curl {
 public:
  // A failed libcurl call: the context, ": " and libcurl's text for the result.
  class Exception : public std::runtime_error {
   public:
    Exception(CURLcode code, const std::string& context)
        : std::runtime_error(context + ": " + curl_easy_strerror(code)), code_(code) {}
    CURLcode Code() const { return code_; }

   private:
    CURLcode code_;
  };

  Curl(bool verify_host, bool verify_peer);
  virtual ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // The raw handle, for URL-escaping form values.
  operator void*() const { return handle_; }

  // Applies to every later Perform; the empty text means no proxy, not even the environment's.
  void SetProxy(const std::string& proxy);

  // One exchange; the status is not judged. `timeout_s` 0 takes the library default. Transfers
  // on one wrapper never overlap: a second caller waits for the first to end.
  JexResponse Perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                      const std::string& body, uint32_t timeout_s);

  // URL escaping: all but the unreserved characters become %XX.
  std::string Escape(const std::string& value) const;

  static void CheckResult(CURLcode code, const std::string& context) {
    if (code != CURLE_OK) throw Exception(code, context);
  }
  // The fixed texts of option settings become a string only when the setting failed.
  static void CheckResult(CURLcode code, const char* context) {
    if (code != CURLE_OK) throw Exception(code, context);
  }
  // The most a reply body may hold: no answer of the agent or the cloud's token and
  // registration services comes near it.
  static constexpr curl_off_t kMaxReplyBytes = curl_off_t{64} << 20;
  // Empties `body` and makes the handle append every received body piece to it, and refuses a
  // reply over kMaxReplyBytes: a declared length over it before the body comes, any other as
  // soon as the body passes it.
  static void SetResponseBodyReceiver(CURL* handle, std::string& body);
  // The results a reply refused for its size ends with.
  static bool IsReplyTooLarge(CURLcode code) { return code == CURLE_FILESIZE_EXCEEDED || code == CURLE_WRITE_ERROR; }
  // Empties `headers` and makes the handle add every received header line, cut at its first
  // CR LF (status lines and the closing empty lines included).
  static void SetResponseHeadersReceiver(CURL* handle, std::vector<std::string>& headers);

  // The header part of the request log line: Content-Type and Content-Length lines whole,
  // Authorization only by its length, nothing else.
  static std::string SummarizeHeaders(const std::vector<std::string>& headers);

 private:
  CURL* handle_;
  bool verifyHost_;
  bool verifyPeer_;
  std::string proxy_;
  std::mutex transferMu_;
};

}  // namespace tessel
