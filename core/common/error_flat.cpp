#include <cstring>

#include "core/common/error.h"

namespace Common {

char* Error::Serialize(unsigned int& size) const {
  char* bytes = new char[1];
  bytes[0] = 0x01;
  size = 1;
  return bytes;
}

Error Error::Deserialize(const char*, unsigned int) { return Error(); }

}  // namespace Common
