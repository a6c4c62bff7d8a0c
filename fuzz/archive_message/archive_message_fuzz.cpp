// Feeds arbitrary messages to the conversion of the archive library's error records, whose
// messages may carry a Base64 error: the message is outside input, decoded strictly, and the
// result must be readable in full. Also decodes the bytes directly with the bound the callers use.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/error_text.h"
#include "core/resizer/strata3/base64.h"
#include "core/resizer/strata3/error_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<unsigned char[]> out(new unsigned char[size / 4 * 3 + 3 + 2]);
  (void)Base64::_Decode(out.get(), text.data(), text.data() + text.size(), Base64::StandardTable(), true);

  const std::string message = "failed Common::Error{" + std::string(text.c_str()) + "}";
  ar_error record;
  std::memset(&record, 0, sizeof record);
  record.code = -6;
  record.kind = size % 2 == 0 ? AR_ERROR_KIND_MESSAGE : AR_ERROR_KIND_MESSAGE_CODE;
  record.message = message.c_str();
  const Common::Error error = Strata3::CreateError(COMMON_LINE_TAG, "f", -6, "p", &record);
  (void)Common::FormatErrorMessage(error);
  (void)Strata3::GetPylonError(error, nullptr);
  return 0;
}
