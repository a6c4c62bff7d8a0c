#include "core/common/xml_parser.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/common/i_file.h"
#include "core/common/xml_child_hints.h"
#include "core/common/xml_reader_binary.h"
#include "core/common/xml_scanner.h"

namespace {

const Common::String kPreserve = {'p', 'r', 'e', 's', 'e', 'r', 'v', 'e'};

// Collects the pieces of one text (words, entities, CDATA) in a buffer that lives for the
// whole document, and stores the text once whole, in an allocation of its own size: building it
// in place would grow the tree's strings piece by piece, and taking the scanner's buffer would
// make the scanner allocate again for every token. A text in one piece, the usual case, is
// decoded once by the scanner and copied once into its string.
class TextCollector {
 public:
  void Add(xml_text_buffer& piece) {
    if (pending_.empty()) {
      pending_.swap(piece);  // both buffers stay alive: no allocation
    } else {
      pending_.append(piece);
    }
  }
  // Appends what was collected to to (usually empty) and starts a new text.
  void StoreInto(Common::String& to) {
    if (pending_.empty()) return;
    if (to.empty()) {
      // Made whole and moved in: assigning into the empty string takes a longer way.
      to = Common::String(pending_.data(), pending_.size());
    } else {
      to.append(pending_.data(), pending_.size());
    }
    pending_.clear();
  }

 private:
  xml_text_buffer pending_;
};

// The text slot in front of a child about to be added, or the last one. An element is read
// without its first text slot, which the constructor makes: the slot is made once the element
// is known to have children, with room for as many as the last element of its name had, so
// that no one-slot vector is left behind in the tree's memory.
Common::String& LastText(xml_parser::tag* element, bool child_follows, const xml_child_hints& hints) {
  if (element->texts.empty()) {
    if (child_follows) hints.Reserve(element);
    element->texts.emplace_back();
  }
  return element->texts.back();
}

// Parses the element whose start tag name was just read; depth counts the open elements,
// this one included. The element comes without text slots (see LastText) and has its last one
// on return, whatever the outcome.
bool ParseTag(xml_parser::tag* element, xml_scanner& scanner, TextCollector& collector, bool preserve,
              unsigned int depth, xml_child_hints& hints, xml_parser::memory& memory) {
  for (;;) {
    switch (scanner.token) {
      case xml_scanner::kAttribute: {
        // The attribute is added (empty) once its "=" has been seen. Attributes mostly come in
        // name order: the end is tried first.
        auto& attributes = element->attributes;
        const size_t count = attributes.size();
        const auto entry = attributes.try_emplace(attributes.end(), std::move(scanner.name));
        if (attributes.size() == count) break;
        scanner.next();
        if (scanner.token != xml_scanner::kEquals) {
          attributes.erase(entry);
          break;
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
        if (name.size() == 9 && name == "xml:space" && value == kPreserve) {
          scanner.preserve = 1;
          preserve = true;
        }
        continue;
      }
      case xml_scanner::kEmptyClose:
        scanner.next();
        LastText(element, false, hints);
        return true;
      case xml_scanner::kTagClose: {
        scanner.next();
        const bool own = preserve;
        for (;;) {
          if (scanner.token == xml_scanner::kStartTag) {
            collector.StoreInto(LastText(element, true, hints));
            if (depth >= xml_parser::kMaxDepth) return false;
            auto* child = new (memory) xml_parser::tag(scanner.name, memory);
            // Its one-slot text vector is the newest allocation: handing it back frees its room.
            child->texts = xml_parser::tag::texts_type(child->texts.get_allocator());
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
        collector.StoreInto(LastText(element, false, hints));
        if (!element->children.empty()) hints.Note(element->name, element->children.size());
        if (scanner.token != xml_scanner::kEndTag || scanner.name != element->name) return false;
        scanner.next();
        if (scanner.token != xml_scanner::kTagClose) return false;
        scanner.next();
        return true;
      }
      default:
        break;
    }
    LastText(element, false, hints);
    return false;
  }
}

// How far ahead the teardown asks for memory: a tree larger than a core's own cache is read back
// from the shared cache or main memory, where waiting for each element in turn took as long as
// reading the document (also for a 1 MB document, whose tree of about 6 MB the other cores' work
// pushes out of the shared cache); a smaller one is mostly still cached, and asking for all of it
// only costs.
constexpr size_t kCacheLine = 64;
constexpr size_t kFarAhead = 4096;
constexpr size_t kLargeTree = size_t{1} << 20;

// Ends a tree whose tags live in owner: only what lives elsewhere is freed (texts, attribute
// names and values, large vector buffers, tags made by the caller); the tags and map nodes go
// with owner's blocks, without walking the maps' own teardown.
void Dismantle(xml_parser::tag* element, const xml_parser::memory* owner, size_t ahead_at_most) {
  const auto& children = element->children;
  for (size_t i = 0; i < children.size(); ++i) {
    // A read subtree lies in one stretch of the tree's memory, up to the next sibling: the next
    // sibling's stretch is asked for while this child's is taken apart.
    if (i + 1 < children.size()) {
      const char* next = reinterpret_cast<const char*>(children[i + 1]);
      size_t ahead = kCacheLine;
      if (i + 2 < children.size()) {
        const char* after = reinterpret_cast<const char*>(children[i + 2]);
        if (after > next) ahead = std::clamp(static_cast<size_t>(after - next), kCacheLine, ahead_at_most);
      }
      for (size_t at = 0; at < ahead; at += kCacheLine) __builtin_prefetch(next + at);
    }
    xml_parser::tag* child = children[i];
    if (child->children.get_allocator().owner() == owner) {
      Dismantle(child, owner, ahead_at_most);
    } else {
      delete child;
    }
  }
  for (auto& entry : element->attributes) std::destroy_at(&entry);
  std::destroy_at(&element->texts);
  std::destroy_at(&element->children);
  std::destroy_at(&element->name);
}

}  // namespace

// Blocks grow from a size that holds a small reply whole to one that keeps the chain short
// on a large document, while wasting little at its end. Past a few of the largest, a tree is
// large enough to fill huge pages of the processor (see NewBlock).
constexpr size_t kFirstBlock = 4096;
constexpr size_t kLargestBlock = size_t{1} << 20;
constexpr size_t kHugeBlock = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{8} << 20;

namespace {

// The start of every block: the link to the next one in its chain and the block's size.
struct BlockHeader {
  void* next;
  size_t size;
};
constexpr size_t kHeader = sizeof(BlockHeader);

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block); }

// Blocks of the largest size are mapped on their own, outside the heap: a block kept for the next
// read (see BlockCache) then holds only itself, where one near the top of the heap would keep
// all the freed heap below it (the texts of the tree just ended) from going back to the system.
// Huge blocks are mapped on a huge-page boundary and the kernel is asked to back them with huge
// pages: a large tree fills its blocks from the first byte to the last, and faulting it in a
// small page at a time took the kernel longer than the whole read of the document took us.
void* NewBlock(size_t size, bool huge) {
  if (size < kLargestBlock) return ::operator new(size);
  const size_t span = huge ? size + kHugeBlock : size;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  if (!huge) return mapped;
  char* const first = static_cast<char*>(mapped);
  char* const block = first + ((kHugeBlock - reinterpret_cast<std::uintptr_t>(first) % kHugeBlock) % kHugeBlock);
  char* const last = first + span;
  if (block > first) munmap(first, static_cast<size_t>(block - first));
  if (block + size < last) munmap(block + size, static_cast<size_t>(last - (block + size)));
  // Only advice: without huge pages the block works the same.
  (void)madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void FreeBlock(void* block) {
  const size_t size = HeaderOf(block)->size;
  if (size < kLargestBlock) {
    ::operator delete(block);
  } else {
    munmap(block, size);
  }
}

// Largest blocks of ended trees, kept for the next read in this process, whichever parser and
// thread makes it. Memory the heap gives back to the system must be faulted in and zeroed again
// when it returns, which took a fifth of reading a 1 MB document over and over; kept blocks are
// already mapped. Bounded, so that a large document leaves no more than a few blocks behind.
class BlockCache {
 public:
  static constexpr size_t kMaxBlocks = 8;

  static BlockCache& Instance() {
    // Never destroyed: a parser may end during the program's exit, after this would be.
    static BlockCache* const cache = new BlockCache;
    return *cache;
  }
  // A kept block, or null.
  void* Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    void* block = blocks_;
    if (block != nullptr) {
      blocks_ = HeaderOf(block)->next;
      --count_;
    }
    return block;
  }
  // Keeps the blocks of a chain that are of the largest size while there is room; frees the rest.
  void Give(void* chain) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (chain != nullptr) {
      void* next = HeaderOf(chain)->next;
      if (HeaderOf(chain)->size == kLargestBlock && count_ < kMaxBlocks) {
        HeaderOf(chain)->next = blocks_;
        blocks_ = chain;
        ++count_;
      } else {
        FreeBlock(chain);
      }
      chain = next;
    }
  }

 private:
  std::mutex mutex_;
  void* blocks_ = nullptr;
  size_t count_ = 0;
};

}  // namespace

xml_parser::memory::~memory() { BlockCache::Instance().Give(blocks_); }

void xml_parser::memory::Grow(size_t bytes) {
  void* block = block_size_ < kHugeBlock && bytes + kHeader <= kLargestBlock ? BlockCache::Instance().Take() : nullptr;
  if (block != nullptr) {
    block_size_ = kLargestBlock;
  } else {
    if (block_size_ == 0) {
      block_size_ = kFirstBlock;
    } else if (block_size_ < kLargestBlock) {
      block_size_ *= 2;
    } else if (block_size_ == kHugeBlock || Size() >= kHugeFrom) {
      block_size_ = kHugeBlock;
    }
    const size_t size = std::max(block_size_, bytes + kHeader);
    block = NewBlock(size, block_size_ == kHugeBlock);
    HeaderOf(block)->size = size;
  }
  HeaderOf(block)->next = blocks_;
  blocks_ = block;
  next_ = static_cast<char*>(block) + kHeader;
  end_ = static_cast<char*>(block) + HeaderOf(block)->size;
}

size_t xml_parser::memory::Size() const {
  size_t size = 0;
  for (void* block = blocks_; block != nullptr; block = HeaderOf(block)->next) size += HeaderOf(block)->size;
  return size;
}

void xml_parser::memory::Reset() {
  BlockCache::Instance().Give(blocks_);
  blocks_ = nullptr;
  next_ = nullptr;
  end_ = nullptr;
  block_size_ = 0;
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
  if (position == texts.end() && !texts.empty()) {
    // Appended, as a reader builds the tree.
    children.push_back(child);
    texts.emplace_back();
    return;
  }
  const auto index = position - texts.begin();
  children.insert(children.begin() + (index == 0 ? 0 : index - 1), child);
  texts.insert(position, Common::String());
}

xml_parser::~xml_parser() { dropTree(); }

void xml_parser::dropTree() {
  if (root_ != nullptr && memory_ != nullptr && root_->children.get_allocator().owner() == memory_.get()) {
    Dismantle(root_, memory_.get(), memory_->Size() > kLargeTree ? kFarAhead : kCacheLine);
  } else {
    delete root_;
  }
  root_ = nullptr;
}

void xml_parser::setRoot(tag* root) {
  if (root_ != root) delete root_;
  root_ = root;
}

bool xml_parser::read(i_file* file, unsigned int& line, unsigned int& column) {
  dropTree();
  if (memory_ != nullptr) memory_->Reset();
  xml_scanner scanner(file);
  bool ok = false;
  if (scanner.token == xml_scanner::kStartTag) {
    if (memory_ == nullptr) memory_ = std::make_unique<memory>();
    root_ = new (*memory_) tag(scanner.name, *memory_);
    root_->texts = tag::texts_type(root_->texts.get_allocator());
    scanner.next();
    // Only whitespace, comments and processing instructions may follow the root.
    TextCollector collector;
    xml_child_hints hints;
    try {
      ok = ParseTag(root_, scanner, collector, false, 1, hints, *memory_) && scanner.token == xml_scanner::kEnd &&
           file->StoredError().IsSuccess();
    } catch (...) {
      // Out of memory half-way: a tag may lack its last text slot, so nothing of it is shown.
      dropTree();
      throw;
    }
  } else if (scanner.token == xml_scanner::kBinary) {
    if (memory_ == nullptr) memory_ = std::make_unique<memory>();
    binary_reader reader(this, memory_.get());
    try {
      ok = reader.parse(file);
    } catch (...) {
      // As for text: a tag may lack its first text slot.
      dropTree();
      throw;
    }
  }
  scanner.SyncPosition();
  line = scanner.line;
  column = scanner.column + 1;
  return ok;
}
