/*
 * Attaches a string and a vector to a libcurl handle so that a transfer fills them through
 * callbacks. Each setter empties its buffer, then registers the callback and the buffer's address,
 * which libcurl hands back as the last argument. The buffers must therefore outlive the transfer.
 */
#include "tessel_client/curl_receivers.h"

namespace tessel {

namespace {

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning any other count would make libcurl end the transfer with a write error.
  return size * count;
}

size_t AppendHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto crlf = line.find("\r\n");
  // A line without CR LF stays whole.
  if (crlf != std::string::npos) line.resize(crlf);
  static_cast<std::vector<std::string>*>(user)->push_back(std::move(line));
  return size * count;
}

}  // namespace

void Curl::SetResponseBodyReceiver(CURL* handle, std::string& body) {
  body.clear();
  CheckResult(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody),
              "SetResponseBodyReceiver::setopt::CURLOPT_WRITEFUNCTION");
  CheckResult(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body),
              "SetResponseBodyReceiver::setopt::CURLOPT_WRITEDATA");
}

void Curl::SetResponseHeadersReceiver(CURL* handle, std::vector<std::string>& headers) {
  headers.clear();
  CheckResult(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, AppendHeader),
              "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERFUNCTION");
  CheckResult(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers),
              "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERDATA");
}

}  // namespace tessel
