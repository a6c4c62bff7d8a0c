// The storage directory's front-end detail: an error block that names the storage endpoint
// (field "drnAddress") and sits right behind a storage failure's file-layer error.
#pragma once

#include "core/common/error.h"

namespace Quarry::File {

// One block of the code, UTF-16 text and address; code 0 gives success.
Common::Error DrnDetailError(Common::LineTag tag, unsigned int code, const unsigned short* text,
                             const char* drnAddress);

// The detail block over cause. When the cause starts with a file-layer error (module 4), that
// error stays first and the detail goes between it and the rest of its chain; otherwise the
// detail comes first with the whole cause behind it.
Common::Error CreateErrorWithDrnDetail(Common::LineTag tag, unsigned int code, const unsigned short* text,
                                       const Common::Error& cause, const char* drnAddress);

}  // namespace Quarry::File

extern const ErrorMetaclass _ErrorMetaclass_DrnDetailError;
