// The binary XML reader: every input is read as what follows "BXML".
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/testing/chunked_file.h"
#include "core/common/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChunkedFile file("BXML" + std::string(reinterpret_cast<const char*>(data), size), 32768);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  parser.read(&file, line, column);
  return 0;
}
