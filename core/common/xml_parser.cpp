#include "core/common/xml_parser.h"

#include <algorithm>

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

// How many children the last element of a name had, for the next element of that name: the
// documents read here repeat records of one shape, so reserving that many slots at the first
// child spares the two or three reallocations of the child and text vectors of each element with
// children, while keeping those vectors next to the element in memory. A slot is shared by the
// names that hash alike, and the reservation is capped, so an odd element costs at most a few
// spare slots.
class ChildCountHints {
 public:
  static constexpr size_t kMaxReserved = 64;

  size_t Hint(const std::string& name) const {
    const Slot& slot = slots_[Index(name)];
    return slot.name == name ? slot.count : 0;
  }
  void Note(const std::string& name, size_t count) {
    Slot& slot = slots_[Index(name)];
    if (slot.name != name) slot.name = name;
    slot.count = count < kMaxReserved ? count : kMaxReserved;
  }

 private:
  struct Slot {
    std::string name;
    size_t count = 0;
  };
  static size_t Index(const std::string& name) {
    if (name.empty()) return 0;
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    return (name.size() * 31 + first * 7 + last) % kSlots;
  }
  static constexpr size_t kSlots = 64;
  Slot slots_[kSlots];
};

// Parses the element whose start tag name was just read; depth counts the open elements,
// this one included.
bool ParseTag(xml_parser::tag* element, xml_scanner& scanner, TextCollector& collector, bool preserve,
              unsigned int depth, ChildCountHints& hints, xml_parser::memory& memory) {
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
        for (;;) {
          if (scanner.token == xml_scanner::kStartTag) {
            collector.StoreInto(element->texts.back());
            if (depth >= xml_parser::kMaxDepth) return false;
            if (element->children.empty()) {
              if (const size_t hint = hints.Hint(element->name); hint > 1) {
                element->children.reserve(hint);
                element->texts.reserve(hint + 1);
              }
            }
            auto* child = new (memory) xml_parser::tag(scanner.name, memory);
            child->parent = element;
            element->children.push_back(child);
            element->texts.emplace_back();
            scanner.next();
            if (!ParseTag(child, scanner, collector, own, depth + 1, hints, memory)) return false;
            // The token after the child was already read with the child's setting.
            scanner.preserve = own ? 1 : 0;
          } else if (scanner.token == xml_scanner::kText) {
            collector.Add(scanner.text);
            scanner.next();
          } else {
            break;
          }
        }
        collector.StoreInto(element->texts.back());
        if (!element->children.empty()) hints.Note(element->name, element->children.size());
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

// Blocks grow from a size that holds a small reply whole to one that keeps the chain short
// on a large document, while wasting little at its end.
constexpr size_t kFirstBlock = 4096;
constexpr size_t kLargestBlock = size_t{1} << 20;

xml_parser::memory::~memory() {
  while (blocks_ != nullptr) {
    void* previous = *static_cast<void**>(blocks_);
    ::operator delete(blocks_);
    blocks_ = previous;
  }
}

void xml_parser::memory::Grow(size_t bytes) {
  block_size_ = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kLargestBlock);
  // The first bytes of a block link to the previous block.
  const size_t size = std::max(block_size_, bytes + kAlign);
  auto* block = static_cast<char*>(::operator new(size));
  *reinterpret_cast<void**>(block) = blocks_;
  blocks_ = block;
  next_ = block + kAlign;
  end_ = block + size;
}

xml_parser::tag::tag(const std::string& tag_name) : name(tag_name), texts(1) {}

xml_parser::tag::tag(const std::string& tag_name, memory& owner)
    : name(tag_name),
      attributes(allocator<std::pair<const std::string, attribute>>(&owner)),
      children(allocator<tag*>(&owner)),
      texts(1, Common::String(), allocator<Common::String>(&owner)) {}

xml_parser::tag::~tag() {
  for (tag* child : children) delete child;
}

void xml_parser::tag::operator delete(tag* at, std::destroying_delete_t) {
  memory* owner = at->children.get_allocator().owner();
  at->~tag();
  if (owner == nullptr) {
    ::operator delete(at);
  } else {
    owner->Release(at, sizeof(tag));
  }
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
  memory_.reset();
  xml_scanner scanner(file);
  bool ok = false;
  if (scanner.token == xml_scanner::kStartTag) {
    memory_ = std::make_unique<memory>();
    root_ = new (*memory_) tag(scanner.name, *memory_);
    scanner.next();
    // Only whitespace, comments and processing instructions may follow the root.
    TextCollector collector;
    ChildCountHints hints;
    ok = ParseTag(root_, scanner, collector, false, 1, hints, *memory_) && scanner.token == xml_scanner::kEnd &&
         file->StoredError().IsSuccess();
  } else if (scanner.token == xml_scanner::kBinary) {
    memory_ = std::make_unique<memory>();
    binary_reader reader(this, memory_.get());
    ok = reader.parse(file);
  }
  scanner.SyncPosition();
  line = scanner.line;
  column = scanner.column + 1;
  return ok;
}
