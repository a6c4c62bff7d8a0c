#pragma once

#include <cstddef>
#include <map>
#include <memory>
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

  // The memory of the elements, attribute maps and vectors of one read tree, given out in
  // order and released at once with the tree: a document of many small elements would
  // otherwise cost a few dozen heap blocks per element, each with its own header, and freeing
  // them one by one took as long as reading them. Texts and attribute values keep the heap, and
  // so do vectors too large to waste their old buffers when they grow.
  class memory {
   public:
    // A vector buffer of this size or more comes from the heap (see allocator).
    static constexpr size_t kHeapFrom = 64 * 1024;

    memory() = default;
    ~memory();
    memory(const memory&) = delete;
    memory& operator=(const memory&) = delete;

    void* Allocate(size_t bytes) {
      bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
      if (static_cast<size_t>(end_ - next_) < bytes) Grow(bytes);
      void* at = next_;
      next_ += bytes;
      return at;
    }
    // Only the latest block can be taken back (a vector growing at the end); the rest stays
    // until the tree goes.
    void Release(void* at, size_t bytes) {
      bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
      if (static_cast<char*>(at) + bytes == next_) next_ = static_cast<char*>(at);
    }

   private:
    friend class xml_parser;
    static constexpr size_t kAlign = 8;
    void Grow(size_t bytes);
    // Forgets everything given out; the blocks go back as when the memory ends.
    void Reset();
    // The bytes of all blocks.
    size_t Size() const;

    char* next_ = nullptr;
    char* end_ = nullptr;
    void* blocks_ = nullptr;  // the chain of blocks, the newest first
    size_t block_size_ = 0;
  };

  // Gives out a tree's memory; without one (a tag made by a caller) the heap's.
  template <class T>
  class allocator {
   public:
    using value_type = T;
    allocator() = default;
    explicit allocator(memory* owner) : owner_(owner) {}
    template <class U>
    allocator(const allocator<U>& other) : owner_(other.owner()) {}  // NOLINT: rebinding

    T* allocate(size_t n) {
      if (owner_ == nullptr || n * sizeof(T) >= memory::kHeapFrom) return std::allocator<T>().allocate(n);
      return static_cast<T*>(owner_->Allocate(n * sizeof(T)));
    }
    void deallocate(T* at, size_t n) {
      if (owner_ == nullptr || n * sizeof(T) >= memory::kHeapFrom) {
        std::allocator<T>().deallocate(at, n);
      } else {
        owner_->Release(at, n * sizeof(T));
      }
    }
    memory* owner() const { return owner_; }
    template <class U>
    bool operator==(const allocator<U>& other) const {
      return owner_ == other.owner();
    }

   private:
    static_assert(alignof(T) <= 8, "tree memory is aligned for pointers and strings");
    memory* owner_ = nullptr;
  };

  class tag {
   public:
    struct attribute {
      Common::String value;
    };
    using texts_type = std::vector<Common::String, allocator<Common::String>>;

    explicit tag(const std::string& name);
    // An element of a tree in owner's memory: new (owner) tag(name, owner).
    tag(const std::string& name, memory& owner);
    ~tag();
    tag(const tag&) = delete;
    tag& operator=(const tag&) = delete;

    // A tag is made with new and freed with delete, or lives in a tree's memory (see
    // xml_parser::read), where delete only destroys it.
    static void* operator new(size_t bytes) { return ::operator new(bytes); }
    static void* operator new(size_t bytes, memory& owner) { return owner.Allocate(bytes); }
    static void operator delete(void* at) { ::operator delete(at); }
    static void operator delete(void* at, memory& owner) { owner.Release(at, sizeof(tag)); }
    static void operator delete(tag* at, std::destroying_delete_t);

    // The first child of that name (compared byte for byte), or null.
    tag* findTag(const std::string& name) const;
    // Takes ownership of child and inserts it before the text at position, followed by a new
    // empty text; texts.end() appends it.
    void insertTag(texts_type::iterator position, tag* child);

    std::string name;  // ASCII
    // by name, in byte order
    std::map<std::string, attribute, std::less<std::string>, allocator<std::pair<const std::string, attribute>>>
        attributes;
    std::vector<tag*, allocator<tag*>> children;  // owned, in document order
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
  // part of the tree read so far stays. The tree's tags live in memory of this object: they
  // stay valid until the next read or the end of the object, whoever holds them.
  bool read(i_file* file, unsigned int& line, unsigned int& column);

  tag* root() const { return root_; }
  // Replaces the tree (the binary reader builds it this way).
  void setRoot(tag* root);

 private:
  // Ends the tree: the texts of its tags in this object's memory are freed, their maps and
  // vectors go with the memory's blocks (tags of the caller in it are deleted).
  void dropTree();

  tag* root_ = nullptr;
  std::unique_ptr<memory> memory_;
};
