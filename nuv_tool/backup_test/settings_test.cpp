// The backup test's settings helpers and its data generator.
#include "nuv_tool/backup_test/settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/common/byte_order.h"
#include "nuv_tool/backup_test/data_generator.h"

namespace {

using BackupTest::DataGenerator;

TEST(BackupTestSettings, CompressionNames) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{0, "none"}, {1, "low"}, {2, "normal"}, {3, "high"}, {4, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(BackupTest::GetCompressionName(c.level), c.name) << c.level;
}

TEST(BackupTestSettings, ParseCompressionLevelIsExact) {
  struct Case {
    const char* text;
    int level;
  } cases[] = {
      {"none", 0},  {"low", 1},    {"normal", 2}, {"high", 3}, {"0", 0}, {"1", 1},   {"2", 2},   {"3", 3},
      {"High", -1}, {" high", -1}, {"high ", -1}, {"4", -1},   {"", -1}, {"03", -1}, {"-1", -1}, {"normal2", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackupTest::ParseCompressionLevel(Common::ToString(c.text)), c.level) << '"' << c.text << '"';
  }
}

TEST(BackupTestSettings, ThroughputNeverDividesByZero) {
  struct Case {
    uint64_t bytes;
    uint64_t ms;
    double mbps;
  } cases[] = {
      {1000000, 1000, 8.0},  // one decimal megabyte a second
      {268435456, 2000, 1073.741824},
      {5, 0, 0.0},  // too quick to measure
      {0, 0, 0.0},
      {0, 1500, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BackupTest::ThroughputMbps(c.bytes, c.ms), c.mbps) << c.bytes;
}

TEST(BackupTestSettings, DefaultsAreTheCommandsValues) {
  const BackupTest::Config config;
  EXPECT_EQ(config.totalSize, 268435456u);
  EXPECT_EQ(config.writeChunkSize, 65536u);
  EXPECT_EQ(config.readChunkSize, 1048576u);
  EXPECT_EQ(config.compressionLevel, 2);
  EXPECT_FALSE(config.dedup || config.skipRead || config.keepArchive);
  EXPECT_EQ(config.maxConnections, 0u);
}

// The 10000th output of MT19937-64 with the default seed 5489 is the published check value of
// the generator's standard parameters; each output is stored least significant byte first.
TEST(BackupTestData, OutputsOfTheStandardGeneratorLowByteFirst) {
  DataGenerator generator(5489);
  std::vector<uint8_t> bytes(8 * 10000);
  generator.Fill(bytes.data(), bytes.size());
  EXPECT_EQ(Common::DecodeFixed64(bytes.data() + bytes.size() - 8), 9981545732273789042ull);
  EXPECT_EQ(bytes[bytes.size() - 8], 9981545732273789042ull & 0xFF);
}

TEST(BackupTestData, ChunkEndingMidOutputDropsItsRest) {
  std::mt19937_64 reference(77);
  const uint64_t first = reference(), second = reference(), third = reference();

  DataGenerator generator(77);
  uint8_t chunk[12];
  generator.Fill(chunk, sizeof chunk);
  EXPECT_EQ(Common::DecodeFixed64(chunk), first);
  EXPECT_EQ(Common::DecodeFixed32(chunk + 8), static_cast<uint32_t>(second));  // the 4 low-order bytes
  uint8_t next[8];
  generator.Fill(next, sizeof next);
  EXPECT_EQ(Common::DecodeFixed64(next), third) << "the next chunk starts on a fresh output";
}

TEST(BackupTestData, SeedsDifferBetweenPhases) {
  // Two 32-bit values from the device agree by chance once in four billion runs.
  EXPECT_NE(DataGenerator::SeedFromDevice(), DataGenerator::SeedFromDevice());
}

}  // namespace
