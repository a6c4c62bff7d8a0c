// The reader of channel configurations carried in packets from other processes: a stream of
// configurations, read until it ends, fails or names an unknown type. Whatever it accepts must
// convert to a record and back, and write the same stream again.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "logging/channel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Logging::Deserializer in(data, size);
  for (int i = 0; i < 64 && in.Remaining() != 0; ++i) {
    std::unique_ptr<Logging::ChannelConfig> config;
    const std::size_t start = in.Offset();
    try {
      config.reset(Logging::RestoreFromStream(in));
    } catch (std::uint64_t offset) {
      if (offset < start || offset > size) __builtin_trap();
      return 0;
    }
    if (config == nullptr) return 0;
    Logging::Serializer out;
    Logging::StoreToStream(out, *config);
    Logging::Deserializer again(out.Data());
    std::unique_ptr<Logging::ChannelConfig> copy(Logging::RestoreFromStream(again));
    if (copy == nullptr || again.Remaining() != 0) __builtin_trap();
    Logging::Serializer twice;
    Logging::StoreToStream(twice, *copy);
    if (twice.Data() != out.Data()) __builtin_trap();
    _log_channel_config* record = copy->CreateLogConfig();
    std::unique_ptr<Logging::ChannelConfig> fromRecord(Logging::ChannelConfig::Create(record));
    Logging_FreeChannelConfig(record);
    if (fromRecord == nullptr) __builtin_trap();
  }
  return 0;
}
