/*
 * Builds an error block that carries the storage address as a narrow string and splices it into an
 * existing error chain. DrnDetailError makes the single block; CreateErrorWithDrnDetail calls it
 * and then decides whether the block goes in front of the cause or behind the cause's first error.
 * The metaclass binds the block to the two getters here and to the default handlers for everything
 * else.
 */
#include "core/network/quarry/drn_detail_error.h"

#include <cstring>

#include "core/network/ssl/error_fields.h"

namespace {

using ErrorData = Common::Error::ErrorData;

const char* GetAString(const ErrorData* block, const char* name) {
  // The address is field 0 because it is the first entry DrnDetailError passes to Make; the two
  // must stay in step.
  if (name != nullptr && std::strcmp(name, "drnAddress") == 0) return Ostro::ErrorFields::NarrowAt(block, 0);
  return _ErrorDefaultGetAString(block, name);
}

const char* GetFieldList(const ErrorData*) { return "drnAddress,$module"; }

constexpr unsigned int kFileLayerModule = 4;

}  // namespace

const ErrorMetaclass _ErrorMetaclass_DrnDetailError = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString, _ErrorDefaultGetNumber, GetAString,
    _ErrorDefaultGetWString, GetFieldList};

namespace Quarry::File {

Common::Error DrnDetailError(Common::LineTag tag, unsigned int code, const unsigned short* text,
                             const char* drnAddress) {
  // strlen must not get null, so a missing address is stored as empty text.
  const char* address = drnAddress == nullptr ? "" : drnAddress;
  return Ostro::ErrorFields::Make(tag, code, &_ErrorMetaclass_DrnDetailError, text, 0,
                                  {Ostro::ErrorFields::Narrow(address, std::strlen(address))});
}

Common::Error CreateErrorWithDrnDetail(Common::LineTag tag, unsigned int code, const unsigned short* text,
                                       const Common::Error& cause, const char* drnAddress) {
  Common::Error detail = DrnDetailError(tag, code, text, drnAddress);
  // A cause of 0x40011 takes this branch; one that starts with 0x29B0002 does not.
  if (!cause.IsSuccess() && Common::GetModuleCode(cause.Code()) == kFileLayerModule) {
    // AddSuberror copies a shared head before it changes its cause.
    detail.AddSuberror(cause.Cause());
    Common::Error top = cause;
    top.AddSuberror(detail);
    return top;
  }
  detail.AddSuberror(cause);
  return detail;
}

}  // namespace Quarry::File
