// The shared library's entry: what the system finds by name after loading it, and what runs
// when it is loaded.
#include "file_provider_extension/extension_log.h"
#include "file_provider_extension/file_provider_extension.h"

namespace {

// Runs once, as the library is loaded.
const bool loaded = [] {
  Tandrel::OnExtensionLoaded();
  return true;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) void FileProviderExtensionCreate(
    const FileProvider::ExtensionDomain* domain, std::shared_ptr<FileProvider::ExtensionManager>* manager,
    std::shared_ptr<FileProvider::ReplicatedExtension>* out) {
  (void)loaded;
  if (!out) return;
  out->reset();
  if (!domain) return;
  // Nothing may leave the library as an exception: the system's side was not built with ours.
  try {
    *out = Tandrel::ZentrikFileProviderExtension::InitWithDomain(*domain, manager ? *manager : nullptr,
                                                                 Tandrel::ExtensionSettings::ForProcess());
  } catch (const std::exception& e) {
    Tandrel::LogError(std::string("Unable to make the extension: ") + e.what());
  }
}

// The factory's type and name as the system looks them up.
static_assert(std::is_same_v<decltype(&FileProviderExtensionCreate), FileProvider::ExtensionFactory>);
