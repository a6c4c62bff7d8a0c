// A registration server's certificate list on any bytes: the response reader and the list's
// reading into names and attribute texts. Only the codec's exceptions and Common::Error leave.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "registration/reg_server_handler.h"
#include "xml_rpc/value/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const XmlRpc::MethodResponse response = XmlRpc::ParseMethodResponse(text);
    Quarry::RegServerHandler::CertificateListType list;
    Quarry::ReadCertificateList(response.getResult(), list);
  } catch (const XmlRpc::Exception&) {
  } catch (const Common::Error&) {
  }
  return 0;
}
