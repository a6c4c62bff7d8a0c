// A certificate file of the storage client on any bytes: the certificate and key loaded as the
// connectivity test loads them, the client identity read from the subject and the library's
// form of the pair. Only Common::Error leaves.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/file/memory_file.h"
#include "core/network/quarry/certificate.h"
#include "core/network/quarry/client_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  file->Write(data, size);
  (void)file->Seek(0);
  try {
    std::unique_ptr<Network::CertificateObject> certificate = Quarry::LoadCertificate(*file);
    Quarry::CertAuth auth;
    auth.Load(*certificate);
    (void)Quarry::ExtractInfoFromCert(*certificate);
  } catch (const Common::Error&) {
  }
  return 0;
}
