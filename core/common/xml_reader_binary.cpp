#include "core/common/xml_reader_binary.h"

#include <algorithm>

#include "core/common/i_file.h"

namespace {

// The largest piece read (and allocated) at once for a long value.
constexpr std::uint32_t kStep = 0x10000;

// True when the file holds an error: absent or code 0 is none. Inline, as it is asked before
// and after every byte.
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
inline bool xml_reader_core::ok() const { return !refused_ && !Failed(file_); }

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

xml_reader_core::xml_reader_core(i_file* file, xml_reader_interface* events) : file_(file), events_(events) {}

xml_reader_core::~xml_reader_core() = default;

bool xml_reader_core::refill() {
  at_ = 0;
  end_ = 0;
  if (Failed(file_)) return false;
  if (buffer_ == nullptr) buffer_ = std::make_unique<unsigned char[]>(kBufferSize);
  // The byte asked for belongs to the document whatever it proves; the rest only as far as it
  // is owed.
  const size_t want = owed_ > 1 ? static_cast<size_t>(std::min<std::uint64_t>(owed_, kBufferSize)) : 1;
  size_t got = 0;
  file_->Read(buffer_.get(), want, got);
  if (got == 0 || got > want) {
    // Asked again as an exact read, which stores the end-of-file error when the file has ended.
    got = 0;
    if (!Failed(file_)) file_->Read(buffer_.get(), 1);
    if (!Failed(file_)) got = 1;
  }
  // Bytes that came with an error are not taken, as the file holds no more after it.
  if (Failed(file_)) return false;
  end_ = got;
  return true;
}

inline bool xml_reader_core::readByte(unsigned char& byte) {
  if (at_ == end_ && !refill()) return false;
  byte = buffer_[at_];
  consume(1);
  return true;
}

std::uint32_t xml_reader_core::readVarint() {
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
    if (at_ == end_ && !refill()) break;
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
  if (count <= end_ - at_ && ok()) {
    // Mostly the whole value is in the buffer already: converted where it lies.
    bytes = buffer_.get() + at_;
    consume(count);
  } else {
    if (!readBytes(count, bytes_)) return;
    bytes = reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  // Most values are short ASCII, which the conversion would give unit for unit: widened here
  // without its set-up. A zero byte or any other byte takes the conversion.
  const size_t n = count;
  size_t ascii = 0;
  while (ascii < n && static_cast<unsigned char>(bytes[ascii] - 1) < 0x7F) ++ascii;
  if (ascii == n) {
    text.resize(n);
    unsigned short* units = text.data();
    for (size_t i = 0; i < n; ++i) units[i] = bytes[i];
    return;
  }
  Common::ConvertFromUtf8(text, reinterpret_cast<const char*>(bytes), n);
}

bool xml_reader_core::readName(std::string& name, bool end_allowed) {
  const std::uint32_t id = readVarint();
  if (end_allowed && id == 0) return false;
  const auto known = names_.find(id);
  if (known != names_.end()) {
    name = known->second;
    return true;
  }
  // A name not seen before: its length follows.
  owe(1);
  const std::uint32_t length = readVarint();
  if (!ok() || !readBytes(length, name)) {
    name.clear();
    return true;
  }
  names_.emplace(id, name);
  return true;
}

void xml_reader_binary_old::readText(Common::String& text) { readUtf8(readVarint(), text); }

bool xml_reader_binary_old::readTag() {
  if (depth_ >= xml_parser::kMaxDepth) {
    refused_ = true;
    return false;
  }
  std::string name;
  readName(name, false);
  if (!ok()) return false;
  events_->onElementStart(name);
  ++depth_;
  bool whole = false;
  do {
    unsigned char count = 0;
    if (!readByte(count) || !ok()) break;
    // Each attribute: a name reference and a text length at the least.
    owe(2u * count);
    std::string attribute;
    // Each text is delivered before the next one is read, children's included.
    Common::String& text = text_;
    unsigned int i = 0;
    for (; i < count; ++i) {
      readName(attribute, false);
      readText(text);
      if (!ok()) break;
      events_->onAttributeFound(attribute, text);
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
  std::string name;
  if (!readName(name, true)) return false;
  if (!ok()) return false;
  if (depth_ >= xml_parser::kMaxDepth) {
    refused_ = true;
    return false;
  }
  // The ends of the attribute and child lists and the item between them; a child's parent then
  // has the item after it and the next child's name reference or the end of its list.
  owe(depth_ > 0 ? 5 : 3);
  events_->onElementStart(name);
  ++depth_;
  std::string attribute;
  while (ok() && readName(attribute, true)) {
    // The value's length and the next attribute's name reference or the end of the list.
    owe(2);
    const std::uint32_t v = readVarint();
    text_.clear();
    if (v > 1) readUtf8(v >> 1);
    if (!ok()) break;
    events_->onAttributeFound(attribute, text_);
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
