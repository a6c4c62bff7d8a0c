// An update event as the helper relays it: a frame body whose first two values are the
// event's name and data. The extension matches it against pending listings and change sets,
// and every ContentItem it holds becomes an item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "file_provider_extension/content_item.h"
#include "file_provider_extension/file_provider_extension.h"
#include "file_provider_extension/file_provider_item.h"
#include "standin/oslog/oslog.h"
#include "standin/xpc/wire.h"

namespace {

class Manager : public FileProvider::ExtensionManager {
 public:
  std::optional<std::string> TemporaryDirectoryURL() const override { return std::string("/nonexistent"); }
};

std::shared_ptr<Tandrel::ZentrikFileProviderExtension> Extension() {
  static auto extension = [] {
    OsLog::SetSinkForTesting([](OsLog::Level, const std::string&) {});
    Tandrel::ExtensionSettings s;
    s.service_name = "com.example.fuzz";
    // A helper that is not there: the tables exist, nothing is sent anywhere.
    s.connect = [] { return Xpc::Connection::ToSocketPath("/nonexistent/helper.sock", false); };
    return Tandrel::ZentrikFileProviderExtension::InitWithDomain({"fuzz", "Fuzz"}, std::make_shared<Manager>(), s);
  }();
  return extension;
}

void Touch(const FileProvider::Item& item) {
  // Every property must be readable for whatever the dictionary held.
  (void)item.Description();
  (void)item.DocumentSize();
  (void)item.SymlinkTargetPath();
  if (item.Capabilities() != 65 || item.FileSystemFlags() != 6) abort();
  if (item.Version().content.empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto extension = Extension();
  if (!extension) abort();
  std::string error;
  auto m = Xpc::Wire::DecodeBody(data, size, Xpc::Wire::Limits{.max_frame = 1 << 16, .max_depth = 8, .max_values = 512},
                                 error);
  if (!m || m->values.size() < 2) return 0;
  const Xpc::Value& name = m->values[0];
  const Xpc::Value& event = m->values[1];
  Touch(Tandrel::FileProviderItem(event));
  if (const Xpc::Value* item = Tandrel::Find(event, "item")) Touch(Tandrel::FileProviderItem(*item));
  for (const char* list : {"content", "updatedItems"})
    if (const auto* items = Tandrel::ArrayOf(event, list))
      for (const auto& entry : *items) Touch(Tandrel::FileProviderItem(entry));
  // Something waiting for the event to answer.
  const std::string id = Tandrel::ItemIdOf(event).value_or("a");
  extension->RequestContents(id, [](std::optional<Xpc::Value::Array>) {});
  extension->RequestChanges(std::nullopt, [](auto, auto, auto) {});
  extension->ProcessEvent(name.AsText(), event);
  // Whatever the event left waiting is answered, so a long run holds no growing tables.
  extension->ProcessEvent(
      "browseFailed",
      Xpc::Value::MakeDictionary({{"item", Xpc::Value::MakeDictionary({{"id", Xpc::Value::String(id)}})}}));
  extension->ProcessEvent("changesCompleted", Xpc::Value::MakeDictionary({}));
  return 0;
}
