#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/common/string.h"

class i_file;

// Reads a whole XML document from an i_file into a tree of tags: a small, non-validating
// reader of UTF-8 text XML (see xml_scanner.h), or of the binary form when the file begins
// with "BXML" (see xml_reader_binary.h). Callers walk the tree by name.
class xml_parser {
 public:
  // Deeper documents fail: the readers recurse once per level, and replies from the network
  // must not be able to exhaust the stack.
  static constexpr unsigned int kMaxDepth = 256;

  class tag {
   public:
    struct attribute {
      Common::String value;
    };
    using texts_type = std::vector<Common::String>;

    explicit tag(const std::string& name);
    ~tag();
    tag(const tag&) = delete;
    tag& operator=(const tag&) = delete;

    // The first child of that name (compared byte for byte), or null.
    tag* findTag(const std::string& name) const;
    // Takes ownership of child and inserts it before the text at position, followed by a new
    // empty text; texts.end() appends it.
    void insertTag(texts_type::iterator position, tag* child);

    std::string name;                             // ASCII
    std::map<std::string, attribute> attributes;  // by name, in byte order
    std::vector<tag*> children;                   // owned, in document order
    // Always one longer than children: texts[i] comes before children[i], the last one after
    // the last child.
    texts_type texts;
    tag* parent = nullptr;
  };

  xml_parser() = default;
  ~xml_parser();
  xml_parser(const xml_parser&) = delete;
  xml_parser& operator=(const xml_parser&) = delete;

  // Reads the document, replacing the previous tree. line and column (from 1) give where the
  // reading stopped: after a failure, the start of the token that failed. After a failure the
  // part of the tree read so far stays.
  bool read(i_file* file, unsigned int& line, unsigned int& column);

  tag* root() const { return root_; }
  // Replaces the tree (the binary reader builds it this way).
  void setRoot(tag* root);

 private:
  tag* root_ = nullptr;
};
