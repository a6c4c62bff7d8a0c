#include "core/network/ssl/error_fields.h"

#include <cstdint>
#include <cstring>

#include "core/common/message_table.h"

namespace Ostro::ErrorFields {

namespace {

struct Block {
  ErrorTextBlock base;
  std::uint64_t number;
  std::uint64_t second;
  std::uint32_t offsets[kMaxTexts];  // 0: absent
};

std::size_t Align2(std::size_t at) { return (at + 1) & ~static_cast<std::size_t>(1); }

}  // namespace

Common::Error Make(Common::LineTag tag, unsigned int code, const ErrorMetaclass* kind, const unsigned short* message,
                   unsigned long long number, std::initializer_list<Text> texts) {
  return Make(tag, code, kind, message, number, 0, texts);
}

Common::Error Make(Common::LineTag tag, unsigned int code, const ErrorMetaclass* kind, const unsigned short* message,
                   unsigned long long number, unsigned long long second, std::initializer_list<Text> texts) {
  if (code == 0) return Common::Error();
  const bool referenced = message != nullptr && IsTextInMessageFile(message);
  const std::size_t messageBytes = message == nullptr || referenced ? 0 : (Common::StringLength(message) + 1) * 2;
  std::size_t size = sizeof(Block) + messageBytes;
  std::size_t index = 0;
  for (const Text& t : texts) {
    if (index++ == kMaxTexts) break;
    if (t.data != nullptr) size = Align2(size) + (t.units + 1) * (t.wide ? 2 : 1);
  }
  Common::Error::ErrorData* header = _ErrorAllocateBlock(size, code, kind, tag);
  if (header == nullptr) {
    Common::Error::ErrorData* oom = _ErrorOutOfMemory();
    oom->count.fetch_add(1, std::memory_order_relaxed);
    return Common::Error(oom);
  }
  auto* block = reinterpret_cast<Block*>(header);
  char* bytes = reinterpret_cast<char*>(header);
  block->base.size = static_cast<std::uint32_t>(size);
  block->number = number;
  block->second = second;
  std::size_t at = sizeof(Block);
  if (message == nullptr) {
    block->base.text = 0;
  } else if (referenced) {
    block->base.text = reinterpret_cast<std::uintptr_t>(message);
  } else {
    std::memcpy(bytes + at, message, messageBytes);
    block->base.text = at;
    at += messageBytes;
  }
  index = 0;
  for (const Text& t : texts) {
    if (index == kMaxTexts) break;
    if (t.data == nullptr) {
      block->offsets[index++] = 0;
      continue;
    }
    at = Align2(at);
    const std::size_t unit = t.wide ? 2 : 1;
    std::memcpy(bytes + at, t.data, t.units * unit);
    std::memset(bytes + at + t.units * unit, 0, unit);
    block->offsets[index++] = static_cast<std::uint32_t>(at);
    at += (t.units + 1) * unit;
  }
  for (; index < kMaxTexts; ++index) block->offsets[index] = 0;
  header->count.fetch_add(1, std::memory_order_relaxed);
  return Common::Error(header);
}

unsigned long long Number(const Common::Error::ErrorData* block) {
  return reinterpret_cast<const Block*>(block)->number;
}

unsigned long long SecondNumber(const Common::Error::ErrorData* block) {
  return reinterpret_cast<const Block*>(block)->second;
}

const char* NarrowAt(const Common::Error::ErrorData* block, std::size_t index) {
  const std::uint32_t at = reinterpret_cast<const Block*>(block)->offsets[index];
  return at == 0 ? nullptr : reinterpret_cast<const char*>(block) + at;
}

const unsigned short* WideAt(const Common::Error::ErrorData* block, std::size_t index) {
  return reinterpret_cast<const unsigned short*>(NarrowAt(block, index));
}

}  // namespace Ostro::ErrorFields
