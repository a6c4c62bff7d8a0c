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

// ReadFully(file, &byte, 1) for a file that holds no error yet, with one check less: varints
// are read a byte at a time, as nothing after the root element may be read.
inline void ReadByte(i_file* file, unsigned char& byte) {
  size_t got = 0;
  file->Read(&byte, 1, got);
  if (got != 1 && !Failed(file)) file->Read(&byte, 1);
}

}  // namespace

// Inline: it is asked around every byte. Only this file uses it.
inline bool xml_reader_core::ok() const { return !refused_ && !Failed(file_); }

xml_reader_interface::~xml_reader_interface() = default;

bool xml_reader_interface::doParse(i_file* file) {
  unsigned char version = 0;
  unsigned char reserved = 0;
  ReadFully(file, &version, 1);
  if (!Failed(file)) ReadFully(file, &reserved, 1);
  // A file that ends inside the header is no document.
  if (Failed(file)) return false;
  bool refused = false;
  if (version == 1) {
    xml_reader_binary_old reader(file, this);
    onDocumentStart();
    reader.readTag();
    onDocumentEnd();
    refused = reader.refused();
  } else if (version == 2) {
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

std::uint32_t xml_reader_core::readVarint() {
  std::uint32_t value = 0;
  unsigned int shift = 0;
  for (;;) {
    if (Failed(file_)) return value;
    unsigned char byte = 0;
    ReadByte(file_, byte);
    if (Failed(file_)) return value;
    // Bits beyond the 32 that a value holds are dropped.
    if (shift < 32) value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
    shift += 7;
  }
}

bool xml_reader_core::readBytes(std::uint32_t count, std::string& bytes) {
  bytes.clear();
  while (count > 0 && ok()) {
    const std::uint32_t step = std::min(count, kStep);
    const size_t old = bytes.size();
    bytes.resize(old + step);
    ReadFully(file_, bytes.data() + old, step);
    count -= step;
  }
  if (!ok()) {
    bytes.clear();
    return false;
  }
  return true;
}

void xml_reader_core::readUtf8(std::uint32_t count, Common::String& text) {
  text.clear();
  if (count == 0) return;
  if (!readBytes(count, bytes_)) return;
  // Most values are short ASCII, which the conversion would give unit for unit: widened here
  // without its set-up. A zero byte or any other byte takes the conversion.
  const auto* bytes = reinterpret_cast<const unsigned char*>(bytes_.data());
  const size_t n = bytes_.size();
  size_t ascii = 0;
  while (ascii < n && static_cast<unsigned char>(bytes[ascii] - 1) < 0x7F) ++ascii;
  if (ascii == n) {
    text.resize(n);
    unsigned short* units = text.data();
    for (size_t i = 0; i < n; ++i) units[i] = bytes[i];
    return;
  }
  Common::ConvertFromUtf8(text, bytes_.data(), n);
}

bool xml_reader_core::readName(std::string& name, bool end_allowed) {
  const std::uint32_t id = readVarint();
  if (end_allowed && id == 0) return false;
  const auto known = names_.find(id);
  if (known != names_.end()) {
    name = known->second;
    return true;
  }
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
    ReadFully(file_, &count, 1);
    if (!ok()) break;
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
  events_->onElementStart(name);
  ++depth_;
  std::string attribute;
  while (ok() && readName(attribute, true)) {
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
  auto* element = memory_ != nullptr ? new (*memory_) xml_parser::tag(name, *memory_) : new xml_parser::tag(name);
  if (open_.empty()) {
    parser_->setRoot(element);
  } else {
    xml_parser::tag* top = open_.back();
    top->insertTag(top->texts.end(), element);
  }
  open_.push_back(element);
}

void binary_reader::onElementEnd() {
  if (!open_.empty()) open_.pop_back();
}

void binary_reader::onAttributeFound(const std::string& name, const Common::String& value) {
  if (!open_.empty()) open_.back()->attributes.emplace(name, xml_parser::tag::attribute{value});
}

void binary_reader::onTextFound(const Common::String& text) {
  if (!open_.empty()) open_.back()->texts.back() = text;
}
