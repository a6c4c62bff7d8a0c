#include "core/common/xml_reader_binary.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common/i_file.h"

namespace {

// True when the file holds an error: absent or code 0 is none.
inline bool Failed(const i_file* file) {
  const Common::Error::ErrorData* error = file->StoredError().Data();
  return error != nullptr && error->code != 0;
}

// Reads size bytes. The file may deliver fewer bytes per call than asked, as its contract
// allows; the exact read records the end-of-file error when the file runs out first.
void ReadFully(i_file* file, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size && !Failed(file)) {
    size_t got = 0;
    file->Read(bytes + done, size - done, got);
    if (got == 0 || got > size - done) break;
    done += got;
  }
  if (done < size && !Failed(file)) file->Read(bytes + done, size - done);
}

}  // namespace

// Inline: it is asked around every byte. Only this file uses it.
inline bool xml_reader_core::ok() const { return !refused_ && !failed_; }

xml_reader_interface::~xml_reader_interface() = default;

bool xml_reader_interface::doParse(i_file* file) {
  unsigned char header[2] = {0, 0};  // the version and a reserved byte
  ReadFully(file, header, sizeof header);
  // A file that ends inside the header is no document.
  if (Failed(file)) return false;
  bool refused = false;
  if (header[0] == 1) {
    xml_reader_binary_old reader(file, this);
    onDocumentStart();
    reader.readTag();
    onDocumentEnd();
    refused = reader.refused();
  } else if (header[0] == 2) {
    xml_reader_binary_new reader(file, this);
    onDocumentStart();
    reader.readTag();
    onDocumentEnd();
    refused = reader.refused();
  } else {
    return false;
  }
  return !refused && !Failed(file);
}

xml_reader_core::xml_reader_core(i_file* file, xml_reader_interface* events)
    : file_(file), events_(events), failed_(Failed(file)) {}

xml_reader_core::~xml_reader_core() = default;

bool xml_reader_core::fill(size_t need) {
  if (!failed_) {
    if (buffer_ == nullptr) buffer_ = std::make_unique<unsigned char[]>(kBufferSize);
    // What is held moves to the front once the need would pass the buffer's end, or nothing is
    // held; otherwise the bytes are read in behind it, as most reads are of a few bytes.
    const size_t held = end_ - at_;
    if (held == 0 || at_ + need > kBufferSize) {
      if (held > 0) std::memmove(buffer_.get(), buffer_.get() + at_, held);
      at_ = 0;
      end_ = held;
    }
    need += at_;
    while (end_ < need) {
      // The bytes needed belong to the document whatever they prove; the rest only as far as
      // they are owed.
      const size_t ready = end_ - at_;
      const std::uint64_t owed_after = owed_ > ready ? owed_ - ready : 0;
      const size_t want =
          std::max(need - end_, static_cast<size_t>(std::min<std::uint64_t>(owed_after, kBufferSize - end_)));
      size_t got = 0;
      file_->Read(buffer_.get() + end_, want, got);
      if (got == 0 || got > want) {
        // Asked again as an exact read, which stores the end-of-file error when the file has ended.
        got = 0;
        if (!Failed(file_)) file_->Read(buffer_.get() + end_, need - end_);
        if (!Failed(file_)) got = need - end_;
      }
      // Bytes that came with an error are not taken, as the file holds no more after it.
      failed_ = Failed(file_);
      if (failed_) break;
      end_ += got;
    }
    if (end_ >= need) return true;
  }
  at_ = 0;
  end_ = 0;
  return false;
}

inline bool xml_reader_core::readByte(unsigned char& byte) {
  if (at_ == end_ && !fill(1)) return false;
  byte = buffer_[at_];
  consume(1);
  return true;
}

// Inline, as ok() and readByte: two or three are read for every value.
inline std::uint32_t xml_reader_core::readVarint() {
  if (at_ < end_ && buffer_[at_] < 0x80) {
    const std::uint32_t value = buffer_[at_];
    consume(1);
    return value;
  }
  return readLongVarint();
}

std::uint32_t xml_reader_core::readLongVarint() {
  std::uint32_t value = 0;
  unsigned int shift = 0;
  for (;;) {
    unsigned char byte = 0;
    if (!readByte(byte)) return value;
    // Bits beyond the 32 that a value holds are dropped.
    if (shift < 32) value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
    owe(1);
    shift += 7;
  }
}

bool xml_reader_core::readBytes(std::uint32_t count, std::string& bytes) {
  bytes.clear();
  owe(count);
  while (count > 0) {
    if (at_ == end_ && !fill(1)) break;
    const std::uint32_t step = static_cast<std::uint32_t>(std::min<size_t>(count, end_ - at_));
    bytes.append(reinterpret_cast<const char*>(buffer_.get() + at_), step);
    consume(step);
    count -= step;
  }
  if (count > 0 || !ok()) {
    bytes.clear();
    return false;
  }
  return true;
}

void xml_reader_core::readUtf8(std::uint32_t count, Common::String& text) {
  text.clear();
  if (count == 0) return;
  const unsigned char* bytes = nullptr;
  if (count <= kBufferSize) {
    // Converted where it lies in the buffer.
    owe(count);
    if (count > end_ - at_ && !fill(count)) return;
    bytes = buffer_.get() + at_;
    consume(count);
  } else {
    if (!readBytes(count, bytes_)) return;
    bytes = reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  // Most values are ASCII, which the conversion would give unit for unit: widened here without
  // its set-up. A zero byte or any other byte takes the conversion.
  const size_t n = count;
  size_t ascii = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // 0x01-0x7F are the bytes above 0 as signed bytes.
  while (n - ascii >= 16 && _mm_movemask_epi8(_mm_cmpgt_epi8(
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + ascii)), zero)) == 0xFFFF) {
    ascii += 16;
  }
#endif
  while (ascii < n && static_cast<unsigned char>(bytes[ascii] - 1) < 0x7F) ++ascii;
  if (ascii == n) {
    text.resize(n);
    unsigned short* units = text.data();
    size_t i = 0;
#if defined(__SSE2__)
    for (; n - i >= 16; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    for (; i < n; ++i) units[i] = bytes[i];
    return;
  }
  Common::ConvertFromUtf8(text, reinterpret_cast<const char*>(bytes), n);
}

bool xml_reader_core::readName(std::string& name, bool end_allowed) {
  const std::string* known = readNameRef(end_allowed);
  if (known == nullptr) return false;
  name = *known;
  return true;
}

const std::string* xml_reader_core::readNameRef(bool end_allowed) {
  const std::uint32_t id = readVarint();
  if (end_allowed && id == 0) return nullptr;
  if (id < indexed_.size() && indexed_[id] != nullptr) return indexed_[id];
  const auto known = names_.find(id);
  if (known != names_.end()) return &known->second;
  // A name not seen before: its length follows.
  owe(1);
  const std::uint32_t length = readVarint();
  if (!ok() || !readBytes(length, bytes_)) return &no_name_;
  const std::string* name = &names_.emplace(id, bytes_).first->second;
  if (id < kIndexedIds) {
    if (id >= indexed_.size()) indexed_.resize(id + 1);
    indexed_[id] = name;
  }
  return name;
}

void xml_reader_binary_old::readText(Common::String& text) { readUtf8(readVarint(), text); }

bool xml_reader_binary_old::readTag() {
  if (depth_ >= xml_parser::kMaxDepth) {
    refused_ = true;
    return false;
  }
  const std::string* name = readNameRef(false);
  if (!ok()) return false;
  events_->onElementStart(*name);
  ++depth_;
  bool whole = false;
  do {
    unsigned char count = 0;
    if (!readByte(count) || !ok()) break;
    // Each attribute: a name reference and a text length at the least.
    owe(2u * count);
    // Each text is delivered before the next one is read, children's included.
    Common::String& text = text_;
    unsigned int i = 0;
    for (; i < count; ++i) {
      const std::string* attribute = readNameRef(false);
      readText(text);
      if (!ok()) break;
      events_->onAttributeFound(*attribute, text);
    }
    if (i < count) break;
    const std::uint32_t texts = readVarint();
    if (!ok()) break;
    // A text count of 0 cannot be: every element has the text before its first child.
    if (texts == 0) {
      refused_ = true;
      break;
    }
    // Each child: its name, attribute count, text count and first text length, then the length
    // of the text after it.
    owe(std::uint64_t{5} * (texts - 1));
    readText(text);
    if (!ok()) break;
    events_->onTextFound(text);
    std::uint32_t child = 1;
    for (; child < texts; ++child) {
      if (!readTag()) break;
      readText(text);
      if (!ok()) break;
      events_->onTextFound(text);
    }
    whole = child == texts;
  } while (false);
  --depth_;
  events_->onElementEnd();
  return whole && ok();
}

void xml_reader_binary_new::readBinary(unsigned int count, std::string& bytes) {
  if (count == 0) {
    bytes.clear();
    return;
  }
  readBytes(count, bytes);
}

void xml_reader_binary_new::readTextOrBinary() {
  const std::uint32_t v = readVarint();
  if (!ok()) return;
  const std::uint32_t length = v >> 1;
  if ((v & 1) != 0) {
    std::string bytes;
    readBinary(length, bytes);
    if (ok()) events_->onBinaryFound(bytes);
  } else {
    readUtf8(length);
    if (ok()) events_->onTextFound(text_);
  }
}

bool xml_reader_binary_new::readTag() {
  const std::string* name = readNameRef(true);
  if (name == nullptr || !ok()) return false;
  if (depth_ >= xml_parser::kMaxDepth) {
    refused_ = true;
    return false;
  }
  // The ends of the attribute and child lists and the item between them; a child's parent then
  // has the item after it and the next child's name reference or the end of its list.
  owe(depth_ > 0 ? 5 : 3);
  events_->onElementStart(*name);
  ++depth_;
  while (ok()) {
    const std::string* attribute = readNameRef(true);
    if (attribute == nullptr) break;
    // The value's length and the next attribute's name reference or the end of the list.
    owe(2);
    const std::uint32_t v = readVarint();
    text_.clear();
    if (v > 1) readUtf8(v >> 1);
    if (!ok()) break;
    events_->onAttributeFound(*attribute, text_);
  }
  if (ok()) readTextOrBinary();
  while (ok() && readTag()) readTextOrBinary();
  --depth_;
  events_->onElementEnd();
  return ok();
}

binary_reader::binary_reader(xml_parser* parser, xml_parser::memory* memory) : parser_(parser), memory_(memory) {}

bool binary_reader::parse(i_file* file) { return doParse(file); }

void binary_reader::onDocumentStart() { open_.clear(); }

void binary_reader::onElementStart(const std::string& name) {
  xml_parser::tag* element = nullptr;
  if (memory_ != nullptr) {
    element = new (*memory_) xml_parser::tag(name, *memory_);
    // Its one-slot text vector is the newest allocation: handing it back frees its room.
    element->texts = xml_parser::tag::texts_type(element->texts.get_allocator());
  } else {
    element = new xml_parser::tag(name);
    element->texts.clear();
  }
  if (open_.empty()) {
    parser_->setRoot(element);
  } else {
    xml_parser::tag* top = open_.back();
    if (top->texts.empty()) firstSlot(top, true);
    top->insertTag(top->texts.end(), element);
  }
  open_.push_back(element);
}

void binary_reader::firstSlot(xml_parser::tag* element, bool child_follows) {
  if (child_follows) hints_.Reserve(element);
  element->texts.push_back(std::move(pending_));
  pending_.clear();
}

void binary_reader::onElementEnd() {
  if (open_.empty()) return;
  xml_parser::tag* top = open_.back();
  if (top->texts.empty()) firstSlot(top, false);
  if (!top->children.empty()) hints_.Note(top->name, top->children.size());
  open_.pop_back();
}

void binary_reader::onAttributeFound(const std::string& name, const Common::String& value) {
  if (open_.empty()) return;
  // The first value of a name stays. Attributes mostly come in name order: the end is tried first.
  auto& attributes = open_.back()->attributes;
  const size_t count = attributes.size();
  const auto entry = attributes.try_emplace(attributes.end(), name);
  if (attributes.size() != count) entry->second.value = Common::String(value);
}

void binary_reader::onTextFound(const Common::String& text) {
  if (open_.empty()) return;
  xml_parser::tag* top = open_.back();
  // Each text in an allocation of its own size.
  if (top->texts.empty()) {
    pending_ = Common::String(text);
  } else {
    top->texts.back() = Common::String(text);
  }
}
