/*
 * Gives the process one shared agent client and makes its failures arrive as core library errors
 * that carry the library's code and the HTTP status. GetClient makes the client on first use and
 * publishes a weak reference, which AbortRequests reads without waiting for GetClient's lock. The
 * token and address getters read through that client and pass a Jex::Error on to ErrorWithCodes,
 * which packs text and numbers into one block. SetupTesselLogging is separate: it maps the log
 * level and routes the library's lines to a channel of their own.
 */
#include "tessel_client/facade/tessel.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/common/log_stream.h"
#include "core/common/static_mutex.h"
#include "logging/channel_records.h"
#include "logging/logging.h"
#include "tessel_client/client.h"
#include "tessel_client/jex_client.h"
#include "tessel_client/settings.h"

using ErrorData = Common::Error::ErrorData;

namespace {

// The default text-kind layout, then the two numbers; the UTF-16 text follows in the same
// allocation, so the default copy takes the whole block.
struct CodesBlock {
  // Has to stay first: blocks travel as ErrorData pointers and are cast back to this type.
  ErrorTextBlock base;
  std::uint32_t errorCode;
  std::uint32_t httpCode;
};

// Null is tested before strcmp, which cannot take it; a null or other name goes to the default
// reader.
unsigned long long GetNumber_ErrorWithCodes(const ErrorData* block, const char* name) {
  const auto* b = reinterpret_cast<const CodesBlock*>(block);
  if (name && std::strcmp(name, "ErrorCode") == 0) return b->errorCode;
  if (name && std::strcmp(name, "HttpCode") == 0) return b->httpCode;
  return _ErrorDefaultGetNumber(block, name);
}

const char* GetFieldList_ErrorWithCodes(const ErrorData*) { return "ErrorCode,HttpCode,$module"; }

// Only the number reader and the field list differ from the defaults. The block finds its text by
// offset, not by pointer, so a copy of the whole block stays valid.
const ErrorMetaclass kErrorWithCodesKind = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_WString, GetNumber_ErrorWithCodes,
    _ErrorDefaultGetAString, _ErrorDefaultGetWString, GetFieldList_ErrorWithCodes};

const char kLogChannelStem[] = "tessel_support";
// Indexed by the numeric value of HttpMethod, so the order must match that enum and a new method
// needs its entry here.
const char* const kMethodNames[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};

// The product log folder for one name, made when missing; the superuser's home counts as
// none, so that root logs under the system-wide folder.
std::string ProductLogsPath(const std::string& name) {
  // An unset HOME counts as empty too, which makes the path start at /Library/Logs.
  const char* env = std::getenv("HOME");
  std::string home = env ? env : "";
  if (home == "/var/root") home.clear();
  std::string path = home + "/Library/Logs/Zentrik/";
  if (!name.empty()) path += name + "/";
  (void)tessel::MakeDirRecursively(path);
  return path;
}

std::string ExecutableName() {
  char path[4096];
  // readlink writes no terminator, so the string is built from the returned length. A path over
  // 4095 bytes arrives cut.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string full(path, static_cast<size_t>(n));
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole text.
  return full.substr(full.rfind('/') + 1);
}

// The two scales run in opposite directions: 1 becomes 3, 2 stays 2, 3 becomes 1, and any other
// level gives 0.
int LibraryLevelFor(int logging_level) {
  switch (logging_level) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

namespace Ostro {

Common::Error ErrorWithCodes(Common::LineTag tag, const Common::String& text, uint32_t code, uint32_t http_code) {
  // Counts the terminating zero, so the copy below takes it along: a text of 3 units needs room
  // for 4.
  const size_t textBytes = (text.size() + 1) * sizeof(unsigned short);
  const size_t size = sizeof(CodesBlock) + textBytes;
  ErrorData* block = _ErrorAllocateBlock(size, kErrorWithCodesCode, &kErrorWithCodesKind, tag);
  if (!block) {
    // Without a block the out-of-memory error is returned instead, and the given text and codes
    // are lost. As on the normal path, a reference is counted before the pointer goes into the
    // Error.
    ErrorData* oom = _ErrorOutOfMemory();
    oom->count.fetch_add(1, std::memory_order_relaxed);
    return Common::Error(oom);
  }
  auto* b = reinterpret_cast<CodesBlock*>(block);
  b->base.size = static_cast<std::uint32_t>(size);
  // The text's byte offset from the start of the block; it must agree with the target of the
  // memcpy below.
  b->base.text = sizeof(CodesBlock);
  b->errorCode = code;
  b->httpCode = http_code;
  std::memcpy(reinterpret_cast<char*>(block) + sizeof(CodesBlock), text.c_str(), textBytes);
  block->count.fetch_add(1, std::memory_order_relaxed);
  return Common::Error(block);
}

namespace Tessel {

const char* HttpMethodName(HttpMethod method) { return kMethodNames[static_cast<int>(method)]; }

namespace {

// Only unlocks, so it is created right after Lock; from then on every way out releases the mutex,
// exceptions included.
struct Unlock {
  Common::StaticMutex& m;
  ~Unlock() { m.Unlock(); }
};

// The shared client once made, for AbortRequests: GetClient's own lock is held while the
// client is being made, which is exactly when an abort must not wait for it. Never destroyed,
// and it does not keep the client beyond the process's exit.
Common::StaticMutex madeMutex;
std::weak_ptr<Jex::Client>* made = nullptr;

// Gives null before the first client is made or after it is gone. Otherwise the returned pointer
// keeps the client alive while the caller uses it.
std::shared_ptr<Jex::Client> MadeClient() {
  madeMutex.Lock();
  Unlock unlock{madeMutex};
  return made != nullptr ? made->lock() : nullptr;
}

}  // namespace

std::shared_ptr<Jex::Client> GetClient() {
  static Common::StaticMutex mutex;
  static std::shared_ptr<Jex::Client> client;
  // Held through the whole connect, so simultaneous first callers wait and then get the same
  // client.
  mutex.Lock();
  Unlock unlock{mutex};
  // A failed attempt leaves it unmade; the next caller tries again from the start.
  if (!client) {
    client = Jex::ConnectSSO();
    // Taken while the first mutex is held. MadeClient takes only this one, so the two cannot block
    // each other in a circle.
    madeMutex.Lock();
    Unlock unlockMade{madeMutex};
    made = new std::weak_ptr<Jex::Client>(client);
  }
  return client;
}

// Curl::Perform reads this for exchanges without a timeout of their own; there a value below 1
// means no default.
void SetRequestTimeout(std::int64_t milliseconds) { tessel::GlobalSettings.defaultTimeoutMs = milliseconds; }

void AbortRequests() {
  // Clients still being made come first: one that is finished between the two steps can still be
  // found by the second, while in reverse order it could slip past both.
  tessel::AbortClientsBeingMade();
  const std::shared_ptr<Jex::Client> client = MadeClient();
  jex_client_t* handle = client ? client->Handle() : nullptr;
  if (handle != nullptr && handle->client) handle->client->AbortAll();
}

// Code 3 with the message "Connection error" and no HTTP status reads "Error: Connection
// error(code: 3, HTTP code: 0)".
std::string GetJexErrorText(const Jex::Error& error) {
  return "Error: " + error.Message() + "(code: " + std::to_string(error.Code()) +
         ", HTTP code: " + std::to_string(error.HttpStatus()) + ")";
}

Common::Error JexErrorToCommonError(const Common::LineTag& tag, const Jex::Error& error) {
  return ErrorWithCodes(tag, Common::ToString(GetJexErrorText(error)), error.Code(), error.HttpStatus());
}

bool IsRegistered() {
  try {
    return GetClient()->IsRegistered();
  } catch (const Jex::Error& e) {
    throw JexErrorToCommonError(COMMON_LINE_TAG, e);
  }
}

std::string GetGlobalAuthToken(const std::string& scope) {
  try {
    // This copy keeps the client alive for the getter, which ToBuffer may call twice.
    auto client = GetClient();
    return Jex::Detail::ToBuffer([&](char* buffer, uint64_t size, uint64_t* needed) {
      return jex_client_get_global_auth_token(client->Handle(), scope.c_str(), buffer, size, needed);
    });
  } catch (const Jex::Error& e) {
    throw JexErrorToCommonError(COMMON_LINE_TAG, e);
  }
}

std::string GetRegistrationServerAddress() {
  try {
    auto client = GetClient();
    return Jex::Detail::ToBuffer([&](char* buffer, uint64_t size, uint64_t* needed) {
      return jex_client_registration_get_server_address(client->Handle(), buffer, size, needed);
    });
  } catch (const Jex::Error& e) {
    throw JexErrorToCommonError(COMMON_LINE_TAG, e);
  }
}

void SetupTesselLogging(const std::string& program) {
  // Stays at 2 if the call below leaves it untouched.
  int level = 2;
  (void)Logging_GetLevel(nullptr, &level);
  try {
    Jex::SetLogLevel(static_cast<jex_log_level>(LibraryLevelFor(level)));
  } catch (const Jex::Error&) {
    // Every mapped level is valid; nothing to report.
  }

  std::string name = program.empty() ? ExecutableName() : program;
  // The name becomes part of both the channel name and the file prefix: "my tool" gives
  // "tessel_support_my_tool".
  for (char& c : name)
    if (c == ' ') c = '_';
  const std::string channel = std::string(kLogChannelStem) + "_" + name;
  const std::string folder = ProductLogsPath(kLogChannelStem);

  _log_logscope_config config{};
  // The size of the whole structure, not of Head alone, because only the address of Head is passed
  // on.
  config.Head.Size = sizeof config;
  config.Head.Type = Logging::CT_LOGSCOPE;
  config.Head.Enabled = 1;
  config.Head.Level = static_cast<std::uint32_t>(level);
  config.Head.Flags = Logging::OF_NATIVE_EOL | Logging::OF_TIMESTAMP | Logging::OF_TID | Logging::OF_SIGNATURE |
                      Logging::OF_DUMPERROR | Logging::OF_TZD;
  config.Head.MsgPrefix = "";
  // Folder and Prefix point into local strings, which must stay unchanged until
  // Logging_TuneChannel has returned.
  config.Folder = folder.c_str();
  config.Prefix = channel.c_str();  // the file name template "tessel_support_{0}", filled
  config.Extension = "log";
  config.MaxSize = 10485760;
  config.MaxFiles = 10;
  config.Compression = 2;  // the current file plain, rotated ones gzip
  config.OneDay = 0;
  (void)Logging_TuneChannel(channel.c_str(), &config.Head);

  try {
    // The channel name is captured by value because the function outlives this call:
    // SetLogFunction keeps it for the rest of the process. It is installed after the channel is
    // tuned, so lines passed to it find the channel set up.
    Jex::SetLogFunction([channel](const std::string& line) {
      // The line goes through "%s" so that percent signs in it are not read as format directives.
      Log(_log_line_tag{__FILE__, __func__, __LINE__}, 2, channel.c_str(), "%s", line.c_str());
    });
  } catch (const Jex::Error&) {
  }
}

}  // namespace Tessel
}  // namespace Ostro
