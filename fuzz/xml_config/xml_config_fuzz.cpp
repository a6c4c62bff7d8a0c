// A configuration document as a file beside the program would hold it.
#include <cstdint>
#include <cstring>

#include "core/common/i_file.h"
#include "logging/manager.h"
#include "logging/xml_config.h"

namespace {

class MemoryInput : public i_file {
 public:
  MemoryInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Hands out at most what is left, with a count of zero at the end: ten bytes read four at a time
  // come as 4, 4, 2, 0. at_ never passes size_, so the unsigned subtraction cannot wrap.
  void Read(void* buffer, size_t size, size_t& read) override {
    read = size < size_ - at_ ? size : size_ - at_;
    std::memcpy(buffer, data_ + at_, read);
    at_ += read;
  }
  using i_file::Read;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Logging::LoggingManager& manager = Logging::GetLogger();
  MemoryInput input(data, size);
  {
    Logging::WriteLocker guard(manager.Lock());
    Logging::ProcessConfigDocument(manager, input, "tool");
  }
  // The manager is not built afresh here, so channels set up by one document are removed before
  // the next input.
  manager.RemoveAllChannels();
  manager.SetDefaultChannelName("debugger");
  return 0;
}
