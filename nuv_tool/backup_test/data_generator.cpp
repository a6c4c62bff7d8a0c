/*
 * Expands one random seed into test bytes, eight per engine output and low byte first, so equal
 * seeds and equal chunk lengths give identical data.
 */
#include "nuv_tool/backup_test/data_generator.h"

#include "core/common/byte_order.h"

namespace BackupTest {

uint32_t DataGenerator::SeedFromDevice() {
  std::random_device device("/dev/urandom");
  return static_cast<uint32_t>(device());
}

void DataGenerator::Fill(uint8_t* out, size_t length) {
  size_t at = 0;
  for (; at + 8 <= length; at += 8) Common::EncodeFixed64(out + at, engine_());
  if (at < length) {
    uint64_t word = engine_();
    for (; at < length; ++at, word >>= 8) out[at] = static_cast<uint8_t>(word);
  }
}

}  // namespace BackupTest
