#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/string.h"
#include "core/common/xml_child_hints.h"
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
  // readName without the copy: the name in the table (or an empty one when it could not be
  // read), null for the end.
  const std::string* readNameRef(bool end_allowed);
  // Reads the next byte of the document; false, with the file's error stored, when there is none.
  bool readByte(unsigned char& byte);
  // The document certainly holds n more bytes after those the grammar has already accounted for.
  void owe(std::uint64_t n) { owed_ += n; }
  std::uint32_t readVarint();
  // readVarint past its usual case, a one-byte number already in the buffer.
  std::uint32_t readLongVarint();
  // Reads the next text or value into text_ (see readUtf8).
  void readUtf8(std::uint32_t count) { readUtf8(count, text_); }
  // Reads count bytes (which the document then certainly holds) in bounded steps, so that a
  // length that the file cannot back is never allocated in one piece.
  bool readBytes(std::uint32_t count, std::string& bytes);
  // Reads count bytes of UTF-8 as text (bad sequences become U+FFFD, a zero byte ends it).
  void readUtf8(std::uint32_t count, Common::String& text);

  i_file* file_;
  xml_reader_interface* events_;
  std::map<std::uint32_t, std::string> names_;
  // The names of the small ids, which documents use for nearly every element and attribute, by
  // id (null for an id not yet defined): each is looked up once per use, where the table's search
  // took several comparisons. Ids from kIndexedIds on are searched in the table.
  static constexpr std::uint32_t kIndexedIds = 1024;
  std::vector<const std::string*> indexed_;
  unsigned int depth_ = 0;
  bool refused_ = false;
  // Reused for every value of the document, so that reading one allocates only for the copy
  // the receiver keeps.
  std::string bytes_;
  Common::String text_;

 private:
  // Makes need bytes (at most the buffer's size) ready in the buffer; false, with the file's
  // error stored and the buffer emptied, when the file ends or fails first.
  bool fill(size_t need);
  // Takes n bytes out of the buffer.
  void consume(size_t n) {
    at_ += n;
    owed_ -= owed_ < n ? owed_ : n;
  }

  // The file is read ahead of the reader, in as large pieces as the grammar allows: never past
  // the bytes that what was read so far proves the document to hold (owed_, counted from the
  // first byte not yet taken), so that nothing after the root element is read.
  static constexpr size_t kBufferSize = 0x8000;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
  std::uint64_t owed_ = 0;
  // Whether the file holds an error, as of the last read: only reads store one.
  bool failed_;
  const std::string no_name_;
};

class xml_reader_binary_old : public xml_reader_core {
 public:
  // The root element is certain: its name, attribute count, text count and first text length.
  xml_reader_binary_old(i_file* file, xml_reader_interface* events) : xml_reader_core(file, events) { owe(4); }
  bool readTag() override;
  void readText(Common::String& text);
};

class xml_reader_binary_new : public xml_reader_core {
 public:
  // The root element's name reference, or the 0 of no root, is certain.
  xml_reader_binary_new(i_file* file, xml_reader_interface* events) : xml_reader_core(file, events) { owe(1); }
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
  // Makes the first text slot of an element, as the text reader does: once its first child
  // comes (with room for as many children as the last element of its name had) or at its end,
  // so that no one-slot vector is left behind in the tree's memory. The slot takes the pending
  // text.
  void firstSlot(xml_parser::tag* element, bool child_follows);

  xml_parser* parser_;
  xml_parser::memory* memory_;
  std::vector<xml_parser::tag*> open_;
  // The first text of the open element on top, while it has no slot yet.
  Common::String pending_;
  xml_child_hints hints_;
};
