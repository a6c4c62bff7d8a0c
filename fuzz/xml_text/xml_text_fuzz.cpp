// The text XML reader on any bytes, delivered in reads of a size chosen by the first byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/testing/chunked_file.h"
#include "core/common/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] < 0xF0 ? 32768 : 1 + (data[0] & 0x0F);
  ChunkedFile file(std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  parser.read(&file, line, column);
  return 0;
}
