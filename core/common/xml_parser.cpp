#include "core/common/xml_parser.h"

#include "core/common/i_file.h"
#include "core/common/xml_reader_binary.h"
#include "core/common/xml_scanner.h"

namespace {

const Common::String kPreserve = {'p', 'r', 'e', 's', 'e', 'r', 'v', 'e'};

// Collects the pieces of one text (words, entities, CDATA) in a buffer that lives for the
// whole document, and stores the text once whole, in an allocation of its own size: building it
// in place would grow the tree's strings piece by piece, and taking the scanner's buffer would
// make the scanner allocate again for every token.
class TextCollector {
 public:
  void Add(Common::String& piece) {
    if (pending_.empty()) {
      pending_.swap(piece);  // both buffers stay alive: no allocation
    } else {
      pending_ += piece;
    }
  }
  // Appends what was collected to to (usually empty) and starts a new text.
  void StoreInto(Common::String& to) {
    if (pending_.empty()) return;
    if (to.empty()) {
      to.assign(pending_);
    } else {
      to += pending_;
    }
    pending_.clear();
  }

 private:
  Common::String pending_;
};

// An element's children and texts are gathered in vectors kept per depth for the whole
// document and copied into the element once, at their final size, when the element ends: grown
// in place they would be reallocated two or three times for each element with children.
struct ChildScratch {
  std::vector<xml_parser::tag*> children;
  xml_parser::tag::texts_type texts;
};

// Hands what was gathered to the element, also when the reading fails or throws: the part of
// the tree read so far stays, and the children are owned by the tree. Without the exact copy
// (a failure, or no memory for it) the gathered vectors are moved, which cannot fail.
class ChildrenCommit {
 public:
  ChildrenCommit(xml_parser::tag* element, ChildScratch& scratch)
      : element_(element), scratch_(scratch) {
    scratch_.children.clear();
    scratch_.texts.clear();
    scratch_.texts.emplace_back();
  }
  ~ChildrenCommit() {
    if (done_) return;
    element_->children = std::move(scratch_.children);
    element_->texts = std::move(scratch_.texts);
  }
  ChildrenCommit(const ChildrenCommit&) = delete;
  ChildrenCommit& operator=(const ChildrenCommit&) = delete;

  void Finish() {
    if (scratch_.children.empty()) {
      element_->texts.front() = std::move(scratch_.texts.front());
    } else {
      element_->children.assign(scratch_.children.begin(), scratch_.children.end());
      xml_parser::tag::texts_type exact;
      exact.reserve(scratch_.texts.size());
      for (Common::String& text : scratch_.texts) exact.push_back(std::move(text));
      element_->texts.swap(exact);
    }
    done_ = true;
  }

 private:
  xml_parser::tag* element_;
  ChildScratch& scratch_;
  bool done_ = false;
};

// Parses the element whose start tag name was just read; depth counts the open elements,
// this one included. scratch holds a ChildScratch for every depth.
bool ParseTag(xml_parser::tag* element, xml_scanner& scanner, TextCollector& collector, bool preserve,
              unsigned int depth, std::vector<ChildScratch>& scratch) {
  for (;;) {
    switch (scanner.token) {
      case xml_scanner::kAttribute: {
        // The attribute is added (empty) once its "=" has been seen.
        const auto [entry, added] = element->attributes.try_emplace(std::move(scanner.name));
        if (!added) return false;
        scanner.next();
        if (scanner.token != xml_scanner::kEquals) {
          element->attributes.erase(entry);
          return false;
        }
        const std::string& name = entry->first;
        Common::String& value = entry->second.value;
        scanner.next();
        while (scanner.token == xml_scanner::kText) {
          collector.Add(scanner.text);
          scanner.next();
        }
        collector.StoreInto(value);
        // Any other value leaves an inherited preserve in force.
        if (name == "xml:space" && value == kPreserve) {
          scanner.preserve = 1;
          preserve = true;
        }
        continue;
      }
      case xml_scanner::kEmptyClose:
        scanner.next();
        return true;
      case xml_scanner::kTagClose: {
        scanner.next();
        const bool own = preserve;
        ChildScratch& mine = scratch[depth];
        ChildrenCommit commit(element, mine);
        for (;;) {
          if (scanner.token == xml_scanner::kStartTag) {
            collector.StoreInto(mine.texts.back());
            if (depth >= xml_parser::kMaxDepth) return false;
            auto* child = new xml_parser::tag(scanner.name);
            child->parent = element;
            mine.children.push_back(child);
            mine.texts.emplace_back();
            scanner.next();
            if (!ParseTag(child, scanner, collector, own, depth + 1, scratch)) return false;
            // The token after the child was already read with the child's setting.
            scanner.preserve = own ? 1 : 0;
          } else if (scanner.token == xml_scanner::kText) {
            collector.Add(scanner.text);
            scanner.next();
          } else {
            break;
          }
        }
        collector.StoreInto(mine.texts.back());
        commit.Finish();
        if (scanner.token != xml_scanner::kEndTag || scanner.name != element->name) return false;
        scanner.next();
        if (scanner.token != xml_scanner::kTagClose) return false;
        scanner.next();
        return true;
      }
      default:
        return false;
    }
  }
}

}  // namespace

xml_parser::tag::tag(const std::string& tag_name) : name(tag_name), texts(1) {}

xml_parser::tag::~tag() {
  for (tag* child : children) delete child;
}

xml_parser::tag* xml_parser::tag::findTag(const std::string& child_name) const {
  for (tag* child : children) {
    if (child->name == child_name) return child;
  }
  return nullptr;
}

void xml_parser::tag::insertTag(texts_type::iterator position, tag* child) {
  child->parent = this;
  const auto index = position - texts.begin();
  children.insert(children.begin() + (index == 0 ? 0 : index - 1), child);
  texts.insert(position, Common::String());
}

xml_parser::~xml_parser() { delete root_; }

void xml_parser::setRoot(tag* root) {
  if (root_ != root) delete root_;
  root_ = root;
}

bool xml_parser::read(i_file* file, unsigned int& line, unsigned int& column) {
  setRoot(nullptr);
  xml_scanner scanner(file);
  bool ok = false;
  if (scanner.token == xml_scanner::kStartTag) {
    root_ = new tag(scanner.name);
    scanner.next();
    // Only whitespace, comments and processing instructions may follow the root.
    TextCollector collector;
    std::vector<ChildScratch> scratch(kMaxDepth + 1);
    ok = ParseTag(root_, scanner, collector, false, 1, scratch) && scanner.token == xml_scanner::kEnd &&
         file->StoredError().IsSuccess();
  } else if (scanner.token == xml_scanner::kBinary) {
    binary_reader reader(this);
    ok = reader.parse(file);
  }
  scanner.SyncPosition();
  line = scanner.line;
  column = scanner.column + 1;
  return ok;
}
