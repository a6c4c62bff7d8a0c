// What a call of the tool's throws, for tests that check codes and texts: code 0 when it returns.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/common/error_text.h"
#include "core/common/string.h"

namespace NuvTesting {

struct Thrown {
  unsigned code = 0;
  std::string text;
  unsigned causeCode = 0;
  std::string chain;  // the whole text form, causes included
};

template <class F>
Thrown Catch(F&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return {error.Code(), Common::ToStdString(error.Text()), error.Cause().Code(), Common::ToStdString(error)};
  }
  return {};
}

}  // namespace NuvTesting
