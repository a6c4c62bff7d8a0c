/*
 * Turns XML documents into calls on a LoggingManager. ReadXmlConfiguration settles the folder,
 * ParseConfig chooses the files by type, and ProcessFile opens each and passes it to
 * ProcessConfigDocument, which parses the whole document before it applies anything. ProcessTags
 * then walks the tree and hands the elements under one target path to ConfigReader, which changes
 * the manager element by element. For the children of a channel element the same walk runs again
 * with PropReader. Nothing is returned to the caller: a failure leaves a trace line at most.
 */
#include "logging/xml_config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "core/common/string.h"
#include "core/common/xml_parser.h"
#include "logging/commands.h"
#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/text_number.h"

namespace Logging {

FileStream::FileStream(const char* path) {
  stream_ = std::fopen(path, "rb");
  if (stream_ == nullptr) {
    // The constructor still returns normally with the error stored. ProcessFile does not look at
    // it, so a file that cannot be opened shows up later as a parse error on empty input.
    m_error = Common::Error(Common::LineTag{Common::Internal::SourceFileSiteBase("logging/common/ifile") + 21,
                                            "logging/common/ifile", "FileStream", 21},
                            0x40007u, "Error occurred while opening the file.");
  }
}

FileStream::~FileStream() {
  if (stream_ != nullptr) std::fclose(stream_);
}

void FileStream::Read(void* buffer, size_t size, size_t& read) {
  // An item size of 1 makes the result of fread a byte count, so a short last block reports
  // exactly what it holds. A count of 0 can mean the end, a read error or no open file.
  read = stream_ != nullptr ? std::fread(buffer, 1, size, stream_) : 0;
}

std::string JoinPaths(const std::string& folder, const std::string& name) {
  // An empty folder gives the bare name, which is relative to the current directory, in step with
  // the "." that ParseConfig opens. "conf" and "conf/" both give "conf/a.config".
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

namespace {

// Attribute values are read as the low 8 bits of each character.
std::string Narrow(const Common::String& text) {
  std::string out;
  out.reserve(text.size());
  // One character gives one byte, not UTF-8: U+00E9 becomes the byte 0xE9, and U+0141 becomes
  // 0x41, "A". Property text goes through ConvertToUtf8 instead.
  for (const unsigned short unit : text) out += static_cast<char>(unit & 0xFF);
  return out;
}

// Typed reading of one element's attributes. It keeps a reference to the tag, so it must not
// outlive the parsed document.
class XmlAccessor {
 public:
  explicit XmlAccessor(const xml_parser::tag& tag) : tag_(tag) {}
  bool HasAttribute(const char* name) const { return tag_.attributes.count(name) != 0; }
  std::string GetStringAttribute(const char* name) const {
    const auto it = tag_.attributes.find(name);
    return it != tag_.attributes.end() ? Narrow(it->second.value) : std::string();
  }
  // "true", "false", else a decimal integer that is not 0; absent is false.
  bool GetBoolAttribute(const char* name) const {
    const std::string value = GetStringAttribute(name);
    if (value == "true") return true;
    if (value == "false") return false;
    // atoi gives 0 for text that does not begin with a number, so "yes" and "True" are false while
    // "2" and "-1" are true.
    return std::atoi(value.c_str()) != 0;
  }
  // The fallback is for an absent attribute only: enabled="" is present and reads as false,
  // although the default is true.
  bool GetBool(const char* name, bool fallback) const { return HasAttribute(name) ? GetBoolAttribute(name) : fallback; }
  std::uint32_t GetNumber(const char* name, std::uint32_t fallback) const {
    if (!HasAttribute(name)) return fallback;
    unsigned long long value = 0;
    // Text that is not a number counts as absent and is not traced: maxsize="big" gives the
    // fallback.
    if (!TextToNumber(value, GetStringAttribute(name).c_str(), 10)) return fallback;
    return static_cast<std::uint32_t>(value);
  }
  const xml_parser::tag& Tag() const { return tag_; }

 private:
  const xml_parser::tag& tag_;
};

// What ProcessTags calls for each element it finds directly under the target path.
class BaseReader {
 public:
  virtual ~BaseReader() = default;
  virtual void Process(const xml_parser::tag& element) = 0;
};

// Here path names the ancestors of element, without element itself. With the target
// "config/logging", the root is visited with "", the logging element with "config" and a channel
// in it with "config/logging", which matches. The length check only ends the descent; the
// comparison of whole paths decides what is processed.
void ProcessTags(const xml_parser::tag& element, const std::string& path, const std::string& target,
                 BaseReader& reader) {
  if (path == target) reader.Process(element);
  const std::string next = path.empty() ? element.name : path + "/" + element.name;
  // Only the target's direct children are read: nothing deeper can match.
  if (next.size() > target.size()) return;
  for (const xml_parser::tag* child : element.children) ProcessTags(*child, next, target, reader);
}

// Sets the properties of one channel, addressed by name through the manager.
class PropReader : public BaseReader {
 public:
  PropReader(LoggingManager& manager, std::string channel) : manager_(manager), channel_(std::move(channel)) {}
  void Process(const xml_parser::tag& element) override {
    if (element.name != "property") return;
    const XmlAccessor xml(element);
    if (!xml.HasAttribute("name")) return;
    const std::string name = xml.GetStringAttribute("name");
    std::string value;
    // The element's first text, UTF-16 to UTF-8 (a pair of surrogates is one character).
    if (!element.texts.empty())
      Common::ConvertToUtf8(value, element.texts.front().data(), element.texts.front().size());
    // The value is set as text before its type is looked at, so the type only adds a check: a
    // property of an unsupported type has already been handed to the manager when the trace line
    // is written.
    manager_.SetProperty(channel_.c_str(), name.c_str(), value.c_str());
    const std::string type = xml.GetStringAttribute("type");
    if (type.empty() || type == "string") return;
    if (type == "dword") {
      std::uint32_t number = 0;
      // Reading the value back as a dword is the validation; the number itself is not used.
      if (manager_.GetDWordProperty(channel_.c_str(), name.c_str(), number) != 0) {
        manager_.LogTrace(2, "PropReader: invalid dword property: %s", value.c_str());
      }
      return;
    }
    manager_.LogTrace(2, "PropReader: unsupported property type: %s", type.c_str());
  }

 private:
  LoggingManager& manager_;
  std::string channel_;
};

struct FlagAttribute {
  const char* name;
  std::uint32_t flag;
};

// Attributes that each switch one output flag on or off. "stderr" is handled apart in ApplyCommon
// because its flag has the opposite sense.
constexpr FlagAttribute kFlagAttributes[] = {
    {"timestamp", OF_TIMESTAMP},
    {"tzd", OF_TZD},
    {"tid", OF_TID},
    {"pid", OF_PID},
    {"pname", OF_PNAME},
    {"signature", OF_SIGNATURE},
    {"dumperror", OF_DUMPERROR},
    {"nolf", OF_NOLF},
    {"debug", OF_DEBUG},
    {"dumpline", OF_DUMPLINE},
    {"dumpfunction", OF_DUMPFUNCTION},
    {"highlight", OF_HIGHLIGHT},
    {"eol", OF_NATIVE_EOL},
};

// Applies the elements directly under the logging element, in the order ProcessTags visits them,
// so a setlevel after a channel overrides the level that channel was given.
class ConfigReader : public BaseReader {
 public:
  explicit ConfigReader(LoggingManager& manager) : manager_(manager) {}

  // Words are compared exactly, in lower case. "Warning" is therefore traced as invalid and gives
  // 2, the same level as an absent attribute.
  std::uint32_t GetEventLevel(const XmlAccessor& xml) {
    if (!xml.HasAttribute("level")) return 2;
    const std::string word = xml.GetStringAttribute("level");
    if (word == "debug") return 1;
    if (word == "information" || word == "info") return 2;
    if (word == "warning" || word == "warn") return 3;
    if (word == "error") return 4;
    if (word == "critical_error") return 5;
    manager_.LogTrace(2, "GetEventLevel: invalid event level value: %s", word.c_str());
    return 2;
  }

  void Process(const xml_parser::tag& element) override {
    const XmlAccessor xml(element);
    // Every element kind needs an id, even "default", whose id is the channel to use. One without
    // it is skipped silently.
    if (!xml.HasAttribute("id")) return;
    const std::string id = xml.GetStringAttribute("id");
    const std::string& name = element.name;
    if (name == "channel") {
      if (!xml.HasAttribute("type")) return;
      std::unique_ptr<ChannelConfig> config = BuildChannel(xml);
      if (!config) return;
      // The channel is set up before its properties, which PropReader addresses to it by id.
      manager_.TuneChannel(id.c_str(), *config);
      if (!element.children.empty()) {
        PropReader props(manager_, id);
        // The walk starts anew at the channel element with an empty path, so its direct children
        // are visited with the path "channel" and match.
        ProcessTags(element, "", "channel", props);
      }
    } else if (name == "setlevel") {
      if (!xml.HasAttribute("level")) return;
      manager_.SetLevel(id.c_str(), static_cast<int>(GetEventLevel(xml)));
    } else if (name == "redirect") {
      if (!xml.HasAttribute("to")) return;
      manager_.RedirectChannel(id.c_str(), xml.GetStringAttribute("to").c_str());
    } else if (name == "link") {
      if (!xml.HasAttribute("to")) return;
      manager_.LinkChannel(id.c_str(), xml.GetStringAttribute("to").c_str());
    } else if (name == "default") {
      manager_.SetDefaultChannel(id.c_str());
    }
  }

 private:
  // Returns null for a type that neither CreateSimpleChannelConfig nor the branches below know;
  // Process then drops the element without a trace.
  std::unique_ptr<ChannelConfig> BuildChannel(const XmlAccessor& xml) {
    const std::string type = xml.GetStringAttribute("type");
    std::unique_ptr<ChannelConfig> config(CreateSimpleChannelConfig(type));
    if (config) {
      // a type without settings of its own
    } else if (type == "file") {
      auto file = std::make_unique<FileConfig>();
      file->File = xml.GetStringAttribute("file");
      file->OneDay = xml.GetBool("oneday", false);
      file->Append = xml.GetBool("append", true);
      // OneDay has to be read first, as it chooses the default size: oneday="true" alone gives
      // kUnlimited, while oneday="true" maxsize="500" gives 500. The shared file and logscope
      // branches depend on the same order.
      file->MaxSize = xml.GetNumber("maxsize", file->OneDay ? kUnlimited : 1048576u);
      config = std::move(file);
    } else if (type == "sharedfile") {
      auto shared = std::make_unique<SharedFileConfig>();
      shared->File = xml.GetStringAttribute("file");
      shared->OneDay = xml.GetBool("oneday", false);
      shared->MaxSize = xml.GetNumber("maxsize", shared->OneDay ? kUnlimited : 33554432u);
      shared->Timeout = xml.GetNumber("timeout", 3000);
      config = std::move(shared);
    } else if (type == "logscope") {
      auto scope = std::make_unique<LogScopeConfig>();
      scope->Prefix = xml.GetStringAttribute("prefix");
      scope->OneDay = xml.GetBool("oneday", false);
      scope->MaxSize = xml.GetNumber("maxsize", scope->OneDay ? kUnlimited : 1048576u);
      scope->MaxFiles = xml.GetNumber("maxfiles", 10);
      // Presence is tested first because an absent attribute would reach ParseCompression as an
      // empty string; here absent means NONE.
      scope->Compression = xml.HasAttribute("compress") ? ParseCompression(xml.GetStringAttribute("compress").c_str())
                                                        : LogScopeConfig::NONE;
      // Folder and extension are fixed for this type; no attribute sets them.
      scope->Folder.clear();
      scope->Extension = "log";
      config = std::move(scope);
    } else if (type == "filefolder") {
      auto folder = std::make_unique<FileFolderConfig>();
      folder->Folder = xml.GetStringAttribute("folder");
      folder->File = xml.GetStringAttribute("file");
      folder->Prefix = xml.GetStringAttribute("prefix");
      folder->Extension = xml.GetStringAttribute("extension");
      folder->MaxFiles = xml.GetNumber("maxfiles", kUnlimited);
      folder->MaxSize = xml.GetNumber("maxsize", kUnlimited);
      folder->MaxAge = xml.GetNumber("maxage", 168);
      folder->ScanPeriod = xml.GetNumber("scanperiod", 1800000);
      config = std::move(folder);
    }
    if (!config) return nullptr;
    ApplyCommon(xml, *config);
    return config;
  }

  // Flags are settled in three steps, and the order matters. A "flags" attribute replaces the set
  // the config came with, the single attributes then add or remove bits, and "stderr" comes last.
  // So flags="timestamp tid" tid="false" leaves only OF_TIMESTAMP.
  void ApplyCommon(const XmlAccessor& xml, ChannelConfig& config) {
    config.Enabled = xml.GetBool("enabled", true);
    config.Level = GetEventLevel(xml);
    if (xml.HasAttribute("msgprefix")) config.MsgPrefix = xml.GetStringAttribute("msgprefix");
    if (xml.HasAttribute("flags")) {
      std::uint32_t flags = 0;
      const std::string items = xml.GetStringAttribute("flags");
      std::size_t start = 0;
      // For "timestamp tid", 13 characters, the items are 0 to 9 and 10 to 13; start then becomes
      // 14 and the loop ends. Because of the <=, an empty attribute still yields one empty item,
      // as do two spaces in a row.
      while (start <= items.size()) {
        std::size_t end = items.find(' ', start);
        if (end == std::string::npos) end = items.size();
        const std::string item = items.substr(start, end - start);
        if (!AppendFlag(item.c_str(), flags)) manager_.LogTrace(2, "GetFlags: invalid flag value: %s", item.c_str());
        start = end + 1;
      }
      config.Flags = flags;
    }
    for (const auto& attribute : kFlagAttributes) {
      if (!xml.HasAttribute(attribute.name)) continue;
      if (xml.GetBoolAttribute(attribute.name)) {
        config.Flags |= attribute.flag;
      } else {
        config.Flags &= ~attribute.flag;
      }
    }
    // The flag suppresses the output, so a true attribute clears it and a false one sets it.
    if (xml.HasAttribute("stderr")) {
      if (xml.GetBoolAttribute("stderr")) {
        config.Flags &= ~OF_NOSTDERR;
      } else {
        config.Flags |= OF_NOSTDERR;
      }
    }
  }

  LoggingManager& manager_;
};

bool IsConfigFile(const std::string& folder, const char* name) {
  // The last dot counts, so "tool.config.bak" is refused, while a file named just ".config" is
  // accepted.
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || std::strcmp(dot + 1, "config") != 0) return false;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted and a directory named
  // "x.config" is not.
  return ::stat(JoinPaths(folder, name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void ProcessFile(LoggingManager& manager, const std::string& path, std::uint32_t type, const std::string& exeName) {
  if (type == 1) {
    const std::string wanted = TrimExtension(exeName) + ".config";
    // The path has to end with the wanted name, and that must be its first occurrence. For "tool",
    // "conf/mytool.config" also passes: the match is at 7, and 7 + 11 is the path's length of 18.
    const std::size_t first = path.find(wanted);
    if (first == std::string::npos || first + wanted.size() != path.size()) {
      manager.LogTrace(2, "Skip %s", path.c_str());
      return;
    }
  }
  manager.LogTrace(2, "Processing %s", path.c_str());
  FileStream stream(path.c_str());
  ProcessConfigDocument(manager, stream, exeName);
}

}  // namespace

void ProcessConfigDocument(LoggingManager& manager, i_file& input, const std::string& exeName) {
  xml_parser parser;
  unsigned line = 0;
  unsigned column = 0;
  if (!parser.read(&input, line, column)) {
    manager.LogTrace(2, "XML parser error. Line %i, Column %i", static_cast<int>(line), static_cast<int>(column));
    return;
  }
  const xml_parser::tag* root = parser.root();
  if (root == nullptr) return;
  const std::string base = TrimExtension(exeName);
  // The root may be named after the executable without its extension, or "config". Any other root
  // gets the target "config/logging", which its elements cannot match, so the document changes
  // nothing.
  const std::string target = (!base.empty() && root->name == base) ? base + "/logging" : "config/logging";
  ConfigReader reader(manager);
  ProcessTags(*root, "", target, reader);
}

void ParseConfig(LoggingManager& manager, const std::string& folder, const std::string& file, std::uint32_t type,
                 const std::string& exeName) {
  if (type == 3) {
    // The given file is taken as it is, with no check of its extension or kind.
    ProcessFile(manager, JoinPaths(folder, file), type, exeName);
    return;
  }
  if (type != 1 && type != 2) return;
  manager.LogTrace(2, "Parsing configuration files: %s*.config", folder.c_str());
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    // The name is copied because the next readdir may overwrite the entry. Files are processed
    // only after the directory is closed, in the order it listed them, which is not sorted.
    if (IsConfigFile(folder, entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) ProcessFile(manager, JoinPaths(folder, name), type, exeName);
}

void ReadXmlConfiguration(LoggingManager& manager, std::uint32_t type) {
  const InitConfigCopy& init = manager.InitRecord();
  // Without a configured folder the executable's own is searched. ConfigFile matters for type 3
  // only.
  const std::string folder = init.ConfigDir.empty() ? GetExeDirectory() : init.ConfigDir;
  ParseConfig(manager, folder, init.ConfigFile, type, GetExeName());
}

}  // namespace Logging
