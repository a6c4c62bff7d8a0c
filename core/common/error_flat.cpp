// The flat byte form of an error chain: how an error leaves the object graph that holds it (a
// pool thread's error handed to its waiter, an error carried inside an archive error's text).
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/mutex.h"

using Common::Error;
using ErrorData = Common::Error::ErrorData;

namespace {

constexpr unsigned char kVersion = 0x01;

// A growable byte array handed over to the caller at the end.
class DynamicBuffer {
 public:
  DynamicBuffer() = default;
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;
  ~DynamicBuffer() { delete[] data_; }

  void Add(const void* source, size_t n) {
    if (size_ + n > capacity_) Grow(size_ + n);
    if (source == nullptr) {
      std::memset(data_ + size_, 0, n);
    } else {
      std::memcpy(data_ + size_, source, n);
    }
    size_ += n;
  }
  void AddByte(unsigned char b) { Add(&b, 1); }
  void AddText(const char* text) { Add(text, std::strlen(text) + 1); }
  void AddText(const std::string& text) { Add(text.c_str(), text.size() + 1); }
  template <class T>
  void AddValue(T value) {  // little-endian on every platform this builds for
    Add(&value, sizeof value);
  }
  void Overwrite(size_t offset, const void* source, size_t n) { std::memcpy(data_ + offset, source, n); }
  size_t GetSize() const { return size_; }
  char* Data() { return data_; }
  char* Release() {
    char* data = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
  }

 private:
  void Grow(size_t needed) {
    size_t capacity = capacity_ + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    char* data = new char[capacity];
    if (size_ != 0) std::memcpy(data, data_, size_);
    delete[] data_;
    data_ = data;
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Process-lifetime copies of the source file and function names of rebuilt tags: equal names
// share one copy, so a rebuilt tag stays valid however long its blocks live.
const char* GlobalString(const char* text) {
  static Mutex* const StringSetMutex = new Mutex;
  static std::set<std::string, std::less<>>* const StringSet = new std::set<std::string, std::less<>>;
  Common::Locker<Mutex> lock(*StringSetMutex);
  return StringSet->emplace(text).first->c_str();
}

void AddBlock(DynamicBuffer& buffer, const ErrorData* block) {
  buffer.AddValue<std::uint32_t>(block->code);
  buffer.AddValue<std::uint64_t>(block->tag.id);
  Common::String text;
  block->kind->GetText(text, block);
  std::string utf8;
  Common::ConvertToUtf8(utf8, text.data(), text.size());
  buffer.AddText(utf8);
  if (const char* fields = block->kind->GetFieldList(block)) {
    std::string name;
    for (const char* p = fields;; ++p) {
      if (*p != ',' && *p != '\0') {
        name.push_back(*p);
        continue;
      }
      if (!name.empty()) {
        buffer.AddText(name);
        if (const char* a = block->kind->GetAString(block, name.c_str())) {
          buffer.AddByte('A');
          buffer.AddText(a);
        } else if (const unsigned short* w = block->kind->GetWString(block, name.c_str())) {
          buffer.AddByte('W');
          Common::ConvertToUtf8(utf8, w, static_cast<size_t>(-1));
          buffer.AddText(utf8);
        } else {
          buffer.AddByte('N');
          buffer.AddValue<std::uint64_t>(block->kind->GetNumber(block, name.c_str()));
        }
        name.clear();
      }
      if (*p == '\0') break;
    }
  }
  if (block->tag.file != nullptr) {
    buffer.AddText("$file");
    buffer.AddByte('A');
    buffer.AddText(block->tag.file);
  }
  if (block->tag.function != nullptr) {
    buffer.AddText("$func");
    buffer.AddByte('A');
    buffer.AddText(block->tag.function);
  }
  if (block->tag.line != 0) {
    buffer.AddText("$line");
    buffer.AddByte('N');
    buffer.AddValue<std::uint64_t>(block->tag.line);
  }
  buffer.AddByte(0);
}

// ---- The rebuilt kind -------------------------------------------------------------------
//
// Kind data after ErrorTextBlock: a u32 offset table (the names list, then one value record per
// ordinary field), the UTF-16 text, the names list joined by commas, the value records (a type
// byte and the value). A "W" record is placed so that its units start at an even offset, so that
// readers may take the returned pointer as an array of 16-bit units.

struct RebuiltBlock {
  ErrorTextBlock base;
  std::uint32_t table[1];  // table[0]: names list; table[1 + i]: record of field i
};

std::uint32_t FieldCount(const ErrorData* block) {
  const auto* b = reinterpret_cast<const ErrorTextBlock*>(block);
  // The table runs from the end of the header to the text.
  return static_cast<std::uint32_t>((b->text - sizeof(ErrorTextBlock)) / sizeof(std::uint32_t)) - 1;
}

// The value record of the field called name, or null.
const char* FindRecord(const ErrorData* block, const char* name) {
  if (name == nullptr) return nullptr;
  const auto* rebuilt = reinterpret_cast<const RebuiltBlock*>(block);
  const char* bytes = reinterpret_cast<const char*>(block);
  const char* names = bytes + rebuilt->table[0];
  const std::uint32_t count = FieldCount(block);
  const size_t length = std::strlen(name);
  std::uint32_t index = 0;
  for (const char* p = names;; ++index) {
    const char* end = std::strchr(p, ',');
    const size_t n = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
    if (index >= count) return nullptr;
    if (n == length && std::memcmp(p, name, n) == 0) return bytes + rebuilt->table[1 + index];
    if (end == nullptr) return nullptr;
    p = end + 1;
  }
}

unsigned long long DeserializeGetNumber(const ErrorData* block, const char* name) {
  const char* record = FindRecord(block, name);
  if (record == nullptr || *record != 'N') return 0;
  std::uint64_t value;
  std::memcpy(&value, record + 1, sizeof value);
  return value;
}

const char* DeserializeGetAString(const ErrorData* block, const char* name) {
  const char* record = FindRecord(block, name);
  return record != nullptr && *record == 'A' ? record + 1 : nullptr;
}

const unsigned short* DeserializeGetWString(const ErrorData* block, const char* name) {
  const char* record = FindRecord(block, name);
  return record != nullptr && *record == 'W' ? reinterpret_cast<const unsigned short*>(record + 1) : nullptr;
}

const char* DeserializeGetFieldList(const ErrorData* block) {
  const auto* rebuilt = reinterpret_cast<const RebuiltBlock*>(block);
  return reinterpret_cast<const char*>(block) + rebuilt->table[0];
}

const ErrorMetaclass metaclass = {_ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString,
                                  DeserializeGetNumber,    DeserializeGetAString, DeserializeGetWString,
                                  DeserializeGetFieldList};

struct FieldRecord {
  const char* name;
  size_t nameLength;
  char type;
  const char* value;    // A and W: the text; N: the 8 bytes
  size_t valueLength;   // A and W: bytes before the zero
  Common::String wide;  // W: the converted text
};

// Reads one block at data[pos..size); on success sets next to the position after its end byte.
ErrorData* ReadBlock(const char* data, size_t size, size_t pos, size_t& next) {
  std::uint32_t code;
  std::uint64_t id;
  std::memcpy(&code, data + pos, sizeof code);
  std::memcpy(&id, data + pos + 4, sizeof id);
  size_t p = pos + 12;
  const char* textEnd = static_cast<const char*>(std::memchr(data + p, 0, size - p));
  if (textEnd == nullptr) return nullptr;
  Common::String text;
  if (!Common::ConvertFromUtf8(text, data + p, static_cast<size_t>(textEnd - (data + p)))) {
    return nullptr;
  }
  p = static_cast<size_t>(textEnd - data) + 1;

  std::vector<FieldRecord> fields;
  const char* file = nullptr;
  const char* function = nullptr;
  std::uint32_t line = 0;
  for (;;) {
    if (p >= size) return nullptr;
    const char* nameEnd = static_cast<const char*>(std::memchr(data + p, 0, size - p));
    if (nameEnd == nullptr) return nullptr;
    const size_t nameLength = static_cast<size_t>(nameEnd - (data + p));
    if (nameLength == 0) {
      ++p;
      break;
    }
    // Written names come from comma-separated field lists, so they never hold a comma; one
    // that does could not be told apart in the rebuilt names list.
    if (std::memchr(data + p, ',', nameLength) != nullptr) return nullptr;
    FieldRecord record{data + p, nameLength, 0, nullptr, 0, {}};
    size_t t = p + nameLength + 1;
    if (t >= size) return nullptr;
    record.type = data[t];
    record.value = data + t + 1;
    if (record.type == 'A' || record.type == 'W') {
      const char* valueEnd = static_cast<const char*>(std::memchr(data + t + 1, 0, size - t - 1));
      if (valueEnd == nullptr) return nullptr;
      record.valueLength = static_cast<size_t>(valueEnd - record.value);
      if (record.type == 'W' && !Common::ConvertFromUtf8(record.wide, record.value, record.valueLength)) {
        return nullptr;
      }
      p = static_cast<size_t>(valueEnd - data) + 1;
    } else if (record.type == 'N') {
      if (size - (t + 1) < 8) return nullptr;
      p = t + 1 + 8;
    } else {
      return nullptr;
    }
    const std::string_view name(record.name, nameLength);
    if (name == "$file" && record.type == 'A') {
      file = record.value;
    } else if (name == "$func" && record.type == 'A') {
      function = record.value;
    } else if (name == "$line" && record.type == 'N') {
      std::uint64_t value;
      std::memcpy(&value, record.value, sizeof value);
      line = static_cast<std::uint32_t>(value);
    } else {
      fields.push_back(std::move(record));
    }
  }

  // Lay the block out.
  size_t total = sizeof(ErrorTextBlock) + sizeof(std::uint32_t) * (1 + fields.size());
  const size_t textOffset = total;
  total += (text.size() + 1) * sizeof(unsigned short);
  const size_t namesOffset = total;
  size_t namesLength = 0;
  for (const FieldRecord& f : fields) namesLength += f.nameLength + 1;
  total += namesLength == 0 ? 1 : namesLength;
  std::vector<size_t> recordOffsets;
  recordOffsets.reserve(fields.size());
  for (const FieldRecord& f : fields) {
    if (f.type == 'W' && total % 2 == 0) ++total;  // the units after the type byte start even
    recordOffsets.push_back(total);
    if (f.type == 'A') {
      total += 1 + f.valueLength + 1;
    } else if (f.type == 'W') {
      total += 1 + (f.wide.size() + 1) * sizeof(unsigned short);
    } else {
      total += 1 + 8;
    }
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) return nullptr;

  const Common::LineTag tag{id, file == nullptr ? nullptr : GlobalString(file),
                            function == nullptr ? nullptr : GlobalString(function), line};
  ErrorData* block = _ErrorAllocateBlock(total, code, &metaclass, tag);
  if (block == nullptr) throw std::bad_alloc();
  char* bytes = reinterpret_cast<char*>(block);
  std::memset(bytes + sizeof(ErrorData), 0, total - sizeof(ErrorData));
  auto* rebuilt = reinterpret_cast<RebuiltBlock*>(block);
  rebuilt->base.size = static_cast<std::uint32_t>(total);
  rebuilt->base.text = textOffset;
  std::uint32_t* table = reinterpret_cast<std::uint32_t*>(bytes + sizeof(ErrorTextBlock));
  table[0] = static_cast<std::uint32_t>(namesOffset);
  std::memcpy(bytes + textOffset, text.c_str(), (text.size() + 1) * sizeof(unsigned short));
  char* names = bytes + namesOffset;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldRecord& f = fields[i];
    if (i != 0) *names++ = ',';
    std::memcpy(names, f.name, f.nameLength);
    names += f.nameLength;
    table[1 + i] = static_cast<std::uint32_t>(recordOffsets[i]);
    char* record = bytes + recordOffsets[i];
    *record++ = f.type;
    if (f.type == 'A') {
      std::memcpy(record, f.value, f.valueLength);
    } else if (f.type == 'W') {
      std::memcpy(record, f.wide.c_str(), (f.wide.size() + 1) * sizeof(unsigned short));
    } else {
      std::memcpy(record, f.value, 8);
    }
  }
  next = p;
  return block;
}

}  // namespace

namespace Common {

char* Error::Serialize(unsigned int& size) const {
  DynamicBuffer buffer;
  buffer.AddByte(kVersion);
  for (const ErrorData* block = head_; block != nullptr; block = block->cause) {
    AddBlock(buffer, block);
  }
  if (buffer.GetSize() > std::numeric_limits<unsigned int>::max()) throw std::bad_alloc();
  size = static_cast<unsigned int>(buffer.GetSize());
  return buffer.Release();
}

Error Error::Deserialize(const char* data, unsigned int size) {
  if (data == nullptr || size == 0 || static_cast<unsigned char>(data[0]) != kVersion) {
    return Error();
  }
  Error result;
  ErrorData* last = nullptr;
  size_t pos = 1;
  while (size - pos > 11) {
    std::uint32_t code;
    std::memcpy(&code, data + pos, sizeof code);
    if (code == 0) break;  // a code of 0 ends the data
    size_t next = 0;
    ErrorData* block = ReadBlock(data, size, pos, next);
    if (block == nullptr) break;  // the blocks before the bad one are kept
    block->count.store(1, std::memory_order_relaxed);
    if (last == nullptr) {
      result = Error(block);
    } else {
      last->cause = block;
    }
    last = block;
    pos = next;
  }
  return result;
}

}  // namespace Common
