#pragma once
// libcurl option helpers shared by the agent transport and, later, the direct client's wrapper.

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

class Curl {
 public:
  // A failed option setting: the context, ": " and libcurl's text for the result.
  class Exception : public std::runtime_error {
   public:
    Exception(CURLcode code, const std::string& context)
        : std::runtime_error(context + ": " + curl_easy_strerror(code)), code_(code) {}
    CURLcode Code() const { return code_; }

   private:
    CURLcode code_;
  };

  static void CheckResult(CURLcode code, const std::string& context) {
    if (code != CURLE_OK) throw Exception(code, context);
  }
  // Empties `body` and makes the handle append every received body piece to it.
  static void SetResponseBodyReceiver(CURL* handle, std::string& body);
  // Empties `headers` and makes the handle add every received header line, cut at its first
  // CR LF (status lines and the closing empty lines included).
  static void SetResponseHeadersReceiver(CURL* handle, std::vector<std::string>& headers);
};

}  // namespace tessel
