// The backup test's data: the output stream of one MT19937-64 generator, each 64-bit output
// stored least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace BackupTest {

class DataGenerator {
 public:
  explicit DataGenerator(uint32_t seed) : engine_(seed) {}

  // One 32-bit value from the system's random device on "/dev/urandom"; std::runtime_error when
  // it cannot be read.
  static uint32_t SeedFromDevice();

  // The next `length` bytes: one output per 8 bytes; a length that is not a multiple of 8 ends
  // with the low-order bytes of one more output, whose rest is dropped, so every chunk starts
  // on a fresh output.
  void Fill(uint8_t* out, size_t length);

 private:
  std::mt19937_64 engine_;
};

}  // namespace BackupTest
