#pragma once

#include <cstdint>

// One entry of the message table. In this build every entry is compiled in and holds its
// text; TEXT_SYSTEM_LOCALE and TEXT_DEFAULT_DOS_CODE_PAGE hold narrow texts.
struct TextFromMessageFile {
  const unsigned short* text;
};

// The entry's text, zero-terminated, at the same address on every call. For the two narrow
// entries the result is read as narrow text (see GetNarrowTextFromMessageFile). A deliverable
// that loads its texts from a message file may define its own (this one is weak).
const unsigned short* GetTextFromMessageFile(const TextFromMessageFile& entry);
const char* GetNarrowTextFromMessageFile(const TextFromMessageFile& entry);

// The loaded message block (its first u32 is its size in bytes), or null when no message file
// is loaded; error constructors reference texts inside it instead of copying them.
extern const void* _TextsFromMessageFileBase;

// True when text lies inside the loaded message block.
bool IsTextInMessageFile(const void* text);

#define MESSAGE_TEXT(name, text) extern const TextFromMessageFile name;
#define MESSAGE_NARROW_TEXT(name, text) extern const TextFromMessageFile name;
#include "core/common/message_table_entries.inc"
#undef MESSAGE_TEXT
#undef MESSAGE_NARROW_TEXT
