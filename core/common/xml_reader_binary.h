#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/string.h"
#include "core/common/xml_parser.h"

class i_file;

// The binary XML form: "BXML", a version byte (1 or 2), a reserved byte, then the root
// element. Numbers are little-endian base-128 varints; names are ids defined on first use.
//
// Version 1 element: name reference, attribute count (1 byte), that many (name reference,
// text), a varint n = number of texts (children + 1), a text, then n - 1 times a child and a
// text. A text is a varint length and that many UTF-8 bytes.
// Version 2 element: name reference (0: no element), (name reference, value) pairs ended by
// id 0, an item, then (child, item) pairs ended by id 0. A value is a varint v and v >> 1 bytes
// of UTF-8; an item a varint v and v >> 1 bytes, a blob when v is odd, else a text.
//
// A file that runs out records its end-of-file error through i_file::Read(void*, size_t); the
// readers stop at the first error the file holds.

// Receives a binary document as events; every operation does nothing by default.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface();
  virtual void onDocumentStart() {}
  virtual void onDocumentEnd() {}
  virtual void onElementStart(const std::string& name) { (void)name; }
  virtual void onElementEnd() {}
  virtual void onAttributeFound(const std::string& name, const Common::String& value) { (void)name, (void)value; }
  virtual void onTextFound(const Common::String& text) { (void)text; }
  virtual void onBinaryFound(const std::string& bytes) { (void)bytes; }

  // Reads the rest of a binary document from file, which stands right after "BXML". True
  // when the document was read whole: the file holds no error and nothing was refused.
  bool doParse(i_file* file);
};

class xml_reader_core {
 public:
  xml_reader_core(i_file* file, xml_reader_interface* events);
  virtual ~xml_reader_core();
  // Reads one element with its subtree.
  virtual bool readTag() = 0;
  // Reads a name reference; false only when end_allowed and the id is 0.
  bool readName(std::string& name, bool end_allowed);
  // True once the document was refused for a reason the file does not record (a zero text
  // count, nesting too deep).
  bool refused() const { return refused_; }

 protected:
  bool ok() const;
  std::uint32_t readVarint();
  // Reads the next text or value into text_ (see readUtf8).
  void readUtf8(std::uint32_t count) { readUtf8(count, text_); }
  // Reads count bytes in bounded steps, so that a length that the file cannot back is never
  // allocated in one piece.
  bool readBytes(std::uint32_t count, std::string& bytes);
  // Reads count bytes of UTF-8 as text (bad sequences become U+FFFD, a zero byte ends it).
  void readUtf8(std::uint32_t count, Common::String& text);

  i_file* file_;
  xml_reader_interface* events_;
  std::map<std::uint32_t, std::string> names_;
  unsigned int depth_ = 0;
  bool refused_ = false;
  // Reused for every value of the document, so that reading one allocates only for the copy
  // the receiver keeps.
  std::string bytes_;
  Common::String text_;
};

class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool readTag() override;
  void readText(Common::String& text);
};

class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool readTag() override;
  void readTextOrBinary();
  void readBinary(unsigned int count, std::string& bytes);
};

// Builds the xml_parser tree of a binary document.
class binary_reader : public xml_reader_interface {
 public:
  // The tags go in memory when given (as xml_parser::read does), else on the heap.
  explicit binary_reader(xml_parser* parser, xml_parser::memory* memory = nullptr);
  bool parse(i_file* file);

  void onDocumentStart() override;
  void onElementStart(const std::string& name) override;
  void onElementEnd() override;
  void onAttributeFound(const std::string& name, const Common::String& value) override;
  void onTextFound(const Common::String& text) override;

 private:
  xml_parser* parser_;
  xml_parser::memory* memory_;
  std::vector<xml_parser::tag*> open_;
};
