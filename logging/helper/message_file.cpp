/*
 * Resolves message records to texts inside one block, which an atomic pointer selects: a block
 * loaded from the message file or the built-in one. A text request made before the first load
 * subscribes LoadTexts to language events; LoadTexts reads the file, has it checked and publishes
 * a copy, or goes back to the built-in texts. Replaced blocks are kept until exit, so texts handed
 * out before a language change stay readable. The Common part opens the executable as the resource
 * library's module and loads the file through it.
 */
#include "logging/helper/message_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/common/byte_order.h"
#include "core/common/environment.h"

namespace HelperMessages {

const char* const MsgFileName = "tandrel_helper.msg";

namespace {

// One built-in text. The index must be below kEntryCount, since BuildDefaultTexts uses it
// unchecked as an array position; narrow texts are stored with one byte per character, the others
// with two.
struct Entry {
  std::uint32_t index;
  const char* text;
  bool narrow;
};

// The built-in texts: the entries the helper uses; the others of the 205 are empty.
const Entry kEntries[] = {
    {0, "Harbrix", false},
    {1, "Harbrix", false},
    {2, "Harbrix", false},
    {3, "Harbrix.app", true},
    {4, "PersistentCache", false},
    {5, "Success", false},
    {6, "Error", false},
    {7, "error", false},
    {8, "function", false},
    {9, "file", false},
    {10, "line", false},
    {11, "channel", false},
    {12, "trace level", false},
    {13, "debug", false},
    {14, "information", false},
    {15, "warning", false},
    {16, "error", false},
    {17, "critical error", false},
    {18, "Access to the file is denied.", false},
    {19, "The file (folder) already exists.", false},
    {20, "Error occurred while backing up.", false},
    {21, "Canceled.", false},
    {22, "The file is corrupted.", false},
    {23, "Error occurred while creating the file.", false},
    {24, "The disk is full.", false},
    {25, "The end of the file has been reached.", false},
    {26, "Hard links are not supported by the file system.", false},
    {27, "Failed to lock the file.", false},
    {28, "The specified file does not exist.", false},
    {29, "The drive is not ready.", false},
    {30, "Error occurred while opening the file.", false},
    {31, "Not enough memory to complete the operation.", false},
    {32, "The file is read-only.", false},
    {33, "Error occurred while reading the file.", false},
    {34, "Error occurred while deleting the file.", false},
    {35, "Error occurred while renaming the file.", false},
    {36, "Error occurred while recovering.", false},
    {37, "Security error occurred while opening the file for writing.", false},
    {38, "Error occurred while searching in the file.", false},
    {39, "Symbolic links are not supported by the file system.", false},
    {40, "The operation is not supported.", false},
    {41, "Error occurred while writing to the file.", false},
};

void PutU32(std::vector<unsigned char>& block, std::size_t at, std::uint32_t value) {
  Common::EncodeFixed32(&block[at], value);
}

std::uint32_t GetU32(const unsigned char* block, std::size_t at) { return Common::DecodeFixed32(block + at); }

// Writes the texts behind the slot table and fills the slots last, once the text positions are
// known. The table ends at 8 + 4 * 205 = 828, so entry 0 starts there and its slot at 8 holds 820.
std::vector<unsigned char> BuildDefaultTexts() {
  std::vector<unsigned char> block(8 + 4 * kEntryCount);
  std::vector<std::size_t> textAt(kEntryCount, 0);
  const Entry* byIndex[kEntryCount] = {};
  for (const auto& entry : kEntries) byIndex[entry.index] = &entry;
  for (std::uint32_t k = 0; k < kEntryCount; ++k) {
    // An 8-bit text can end at an odd offset; the pad byte keeps the next text aligned for reading
    // as 16-bit units.
    if (block.size() % 2 != 0) block.push_back(0);
    textAt[k] = block.size();
    const Entry* entry = byIndex[k];
    const char* text = entry != nullptr ? entry->text : "";
    for (const char* c = text; *c != '\0'; ++c) {
      block.push_back(static_cast<unsigned char>(*c));
      if (entry == nullptr || !entry->narrow) block.push_back(0);
    }
    block.push_back(0);
    if (entry == nullptr || !entry->narrow) block.push_back(0);
  }
  // The texts must fit in this size, because resize would cut off a longer block as readily as it
  // pads a shorter one.
  block.resize(kDefaultTextsSize, 0);
  PutU32(block, 0, kDefaultTextsSize);
  PutU32(block, 4, kEntryCount);
  for (std::uint32_t k = 0; k < kEntryCount; ++k) {
    const std::size_t slot = 8 + 4 * k;
    PutU32(block, slot, static_cast<std::uint32_t>(textAt[k] - slot));
  }
  return block;
}

const std::vector<unsigned char>& DefaultBlock() {
  // Never destroyed: exit handlers fall back to it after the loaded blocks are gone.
  static const auto* block = new std::vector<unsigned char>(BuildDefaultTexts());
  return *block;
}

// Null until the first load or the exit handler stores a block; readers then take the built-in
// one.
std::atomic<const unsigned char*> g_base{nullptr};
std::atomic<bool> g_loaded{false};
std::mutex g_keptMutex;
// The loaded blocks, owned here and guarded by g_keptMutex. The list itself is never destroyed, so
// the exit handler can still walk it.
std::vector<unsigned char*>& Kept() {
  static auto* kept = new std::vector<unsigned char*>();
  return *kept;
}

void ReleaseKept() {
  // The base moves to the built-in block before the loaded ones are freed, so later requests do
  // not read freed memory.
  g_base.store(DefaultBlock().data());
  std::lock_guard<std::mutex> guard(g_keptMutex);
  for (unsigned char* block : Kept()) delete[] block;
  Kept().clear();
}

void Unsubscribe() { UnsubscribeLanguageEvents(LoadTexts); }

}  // namespace

const unsigned char* DefaultTexts() { return DefaultBlock().data(); }

const unsigned char* TextsFromMessageFileBase() {
  const unsigned char* base = g_base.load();
  return base != nullptr ? base : DefaultTexts();
}

// The size is tested before the header words are read, and the whole table must fit before its
// slots are. Only the start of each text is checked, not its termination.
bool VerifyBlock(const unsigned char* block, std::uint32_t size) {
  if (block == nullptr || size < 8 || GetU32(block, 0) != size || GetU32(block, 4) != kEntryCount) return false;
  // A slot that points outside the block would make every reader of that entry read memory
  // that is not ours.
  if (size < 8 + 4 * kEntryCount) return false;
  for (std::uint32_t k = 0; k < kEntryCount; ++k) {
    // The sum is taken in 64 bits: slot 8 with distance 0xFFFFFFFF gives 4294967303 and fails,
    // where 32 bits would wrap to 7 and pass.
    const std::uint64_t slot = 8 + 4 * k;
    if (slot + GetU32(block, slot) >= size) return false;
  }
  return true;
}

bool TextsLoaded() { return g_loaded.load(); }

const void* GetTextFromMessageFile(TextFromMessageFile record) {
  if (!g_loaded.load()) {
    // Subscribing may load a file and change errno; the caller gets back the value it had.
    const int saved = errno;
    static std::once_flag unsubscriber;
    std::call_once(unsubscriber, [] { std::atexit(Unsubscribe); });
    SubscribeLanguageEvents(LoadTexts);
    errno = saved;
  }
  // The base is read once, so that the slot and the text come from the same block even if a
  // language change publishes another one meanwhile.
  const unsigned char* base = TextsFromMessageFileBase();
  if (base == nullptr) return nullptr;
  // In the built-in block entry 5 has its slot at 28 holding 892, so its text starts at 920.
  return base + record.offset + GetU32(base, record.offset);
}

// For 16-bit texts only; an 8-bit entry has to be read as char through GetTextFromMessageFile.
const unsigned short* GetText(TextFromMessageFile record) {
  return static_cast<const unsigned short*>(GetTextFromMessageFile(record));
}

void ReadMsgFromResource() {
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { std::atexit(ReleaseKept); });
  std::uint32_t size = 0;
  unsigned char* buffer = Common::LoadResourceFromData(MsgFileName, size);
  if (buffer != nullptr && VerifyBlock(buffer, size)) {
    // Kept with trailing zeros so that a text unterminated at the very end stops inside.
    auto* kept = new unsigned char[size + 4];
    std::memcpy(kept, buffer, size);
    std::memset(kept + size, 0, 4);
    delete[] buffer;
    {
      std::lock_guard<std::mutex> guard(g_keptMutex);
      Kept().push_back(kept);
    }
    // Published only after the copy is complete and listed for release.
    g_base.store(kept);
    return;
  }
  delete[] buffer;
  // A missing or malformed file also replaces the texts of the previous language, rather than
  // leaving them in use.
  g_base.store(DefaultTexts());
}

void LoadTexts() {
  ReadMsgFromResource();
  // Set after the base and even when no file was usable, so that requests stop subscribing.
  g_loaded.store(true);
}

}  // namespace HelperMessages

namespace Common {

namespace {
std::atomic<ModuleHandle> g_module{nullptr};

void CloseResourceModule() {
  if (ModuleHandle module = g_module.exchange(nullptr); module != nullptr) CloseModule(module);
}
}  // namespace

// The module is opened on first use and then shared. A failed open is not remembered, so the next
// call tries again.
ModuleHandle GetResourceApiModule() {
  if (ModuleHandle module = g_module.load(); module != nullptr) return module;
  OpenModule(nullptr);
  if (ModuleHandle module = g_module.load(); module != nullptr) return module;
  const std::basic_string<unsigned short> path = GetModulePath();
  ModuleHandle opened = OpenModule(path.c_str());
  if (opened == nullptr) return nullptr;
  ModuleHandle expected = nullptr;
  // When two threads open the module at once, the first to store its handle wins; the other closes
  // its own and returns the winner's, which the failed exchange left in expected.
  if (!g_module.compare_exchange_strong(expected, opened)) {
    CloseModule(opened);
    return expected;
  }
  static std::once_flag closer;
  std::call_once(closer, [] { std::atexit(CloseResourceModule); });
  return opened;
}

// The caller owns the returned array and frees it with delete[].
unsigned char* LoadResourceFromData(const char* name, std::uint32_t& size) {
  size = 0;
  return LoadFile(GetResourceApiModule(), name, nullptr, &size);
}

std::basic_string<unsigned short> GetModulePath() {
  const std::string narrow = DoGetExeFullPath();
  std::basic_string<unsigned short> wide;
  wide.reserve(narrow.size());
  for (const char c : narrow) {
    // Without the cast a signed char from 0x80 up would be negative and pass as ASCII. Byte 0xC3
    // becomes 0xF8C3.
    const auto byte = static_cast<unsigned char>(c);
    wide.push_back(byte < 0x80 ? byte : static_cast<unsigned short>(0xF800 + byte));
  }
  return wide;
}

}  // namespace Common
