#pragma once

#include <cstddef>
#include <string>

#include "core/common/xml_parser.h"

// How many children the last element of a name had, for the next element of that name, while
// one document is read into a tree: the documents read here repeat records of one shape, so
// reserving that many slots at the first child spares the two or three reallocations of the
// child and text vectors of each element with children, while keeping those vectors next to the
// element in memory. A slot is shared by the names that hash alike, and the reservation is
// capped, so an odd element costs at most a few spare slots.
class xml_child_hints {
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
  // Gives an element that has no slots yet, and whose first child is about to come, room for as
  // many children as the last element of its name had.
  void Reserve(xml_parser::tag* element) const {
    if (const size_t hint = Hint(element->name); hint > 1) {
      element->children.reserve(hint);
      element->texts.reserve(hint + 1);
    }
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
