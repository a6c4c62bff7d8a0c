#include "nuv_tool/tool/report_archive.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/common/error_text.h"
#include "core/common/events.h"
#include "core/common/guid.h"
#include "core/common/log_stream.h"
#include "core/file/file_utils.h"
#include "core/file/unix/posix_dir.h"
#include "core/file/zip/zip_directory.h"
#include "platform/common/product_paths.h"
#include "repl_ui/basic.h"
#include "repl_ui/repl.h"

namespace NuvReport {

namespace {

constexpr const char* kEvent = "nuv-event";
constexpr const char* kDetail = "nuv-detail";
constexpr FileZ::CompressionLevel kLevel = 7;
constexpr size_t kCopyBlock = 65536;

std::string Hex(unsigned int code) {
  std::ostringstream text;
  text << std::hex << code;
  return text.str();
}

std::string LocalTimestampNow() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  const size_t length = ::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, length);
}

// The run's timestamp (now, before logging started) and a fresh GUID with '_' for '-', so that two
// reports of one run never share a name.
std::string ReportSuffix(const std::string& logTimestamp) {
  std::string suffix = logTimestamp.empty() ? LocalTimestampNow() : logTimestamp;
  Common::GuidTemplate<Common::LittleEndian> guid{};
  static_cast<void>(Common::CreateGuid(guid, nullptr));  // a null name always succeeds
  std::string text = Common::Guid2Text(guid);
  for (char& c : text) {
    if (c == '-') c = '_';
  }
  return suffix + "_" + text;
}

bool EndsWithLog(const std::string& name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0; }

// Passes writes to the archive entry and remembers that one failed, which is how a failed copy
// tells a write error from a read error.
class EntryOutput : public o_file {
 public:
  explicit EntryOutput(o_file& entry) : entry_(entry) {}
  void Write(const void* data, size_t size, size_t& written) override {
    entry_.Write(data, size, written);
    if (entry_.HasError()) {
      failed = true;
      m_error = entry_.GetError();
    }
  }
  bool failed = false;

 private:
  o_file& entry_;
};

FileZ::ZippedODirectory::MetaData NameOnly(const std::string& name) {
  FileZ::ZippedODirectory::MetaData meta;
  meta.name = Common::ToString(name);
  return meta;
}

// An entry written from memory now, dated now.
FileZ::ZippedODirectory::MetaData WrittenNow(const std::string& name) {
  FileZ::ZippedODirectory::MetaData meta = NameOnly(name);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  meta.creation_time = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  meta.modification_time = meta.creation_time;
  meta.access_time = meta.creation_time;
  return meta;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The desktop folder the user's folder settings name (XDG_DESKTOP_DIR in user-dirs.dirs under
// $XDG_CONFIG_HOME, else ~/.config): "$HOME/..." or an absolute path in double quotes. Empty
// when the file names none.
std::string XdgDesktopFolder(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string folder = config != nullptr && config[0] == '/' ? config : home.empty() ? "" : home + "/.config";
  if (folder.empty()) return {};
  std::ifstream in(folder + "/user-dirs.dirs");
  std::string found;
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0) continue;
    std::string value = line.substr(start + 16);
    if (value.size() < 2 || value.front() != '"') continue;
    const size_t close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      if (home.empty()) continue;
      value = home + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    found = value;  // the last assignment counts, as when the shell reads the file
  }
  return found;
}

void AddLogFiles(i_dir& logs, FileZ::ZippedODirectory& zip) {
  std::unique_ptr<i_dir::iterator> entry(logs.GetIterator());
  if (!entry || entry->HasError()) {
    OSTRO_LOG_TO(Common::EventLevelDebug, kDetail, "Log directory is empty or not accessible");
    return;
  }
  for (; !entry->HasError(); entry->Next()) {
    const unsigned short* wide = entry->FileName();
    if (wide == nullptr) continue;
    const std::string name = Common::ToStdString(wide);
    if (!EndsWithLog(name)) continue;

    std::unique_ptr<ri_file> input(logs.OpenI(wide, true));
    if (!input || input->HasError()) {
      const Common::Error error = input ? input->GetError() : logs.GetError();
      OSTRO_LOG_TO(Common::EventLevelDebug, kDetail,
                   "Skipping inaccessible file: " << name << " (error: 0x" << Hex(error.Code()) << ")");
      continue;
    }
    FileZ::ZippedODirectory::MetaData meta = NameOnly(name);
    meta.creation_time = entry->CreationTime();
    meta.modification_time = entry->ModificationTime();
    meta.access_time = entry->AccessTime();
    std::unique_ptr<o_file> output(zip.Create(meta));
    if (!output || output->HasError()) {
      OSTRO_LOG_TO(Common::EventLevelDebug, kDetail, "Failed to create zip entry: " << name);
      continue;
    }
    EntryOutput watched(*output);
    int64_t copied = 0;
    const Common::Error copy = SimpleCopyFile(input.get(), &watched, copied, kCopyBlock);
    // The entry is ended either way: the writer takes the next entry only after this one's flush.
    output->Flush();
    if (!copy.IsSuccess() || output->HasError()) {
      if (watched.failed || output->HasError()) {
        OSTRO_LOG_TO(Common::EventLevelDebug, kDetail, "Error writing to zip: " << name);
      } else {
        OSTRO_LOG_TO(Common::EventLevelDebug, kDetail, "Error reading file: " << name);
      }
      continue;
    }
    OSTRO_LOG_TO(Common::EventLevelDebug, kDetail, "Added to zip: " << name << " (" << copied << " bytes)");
  }
}

}  // namespace

ReportArchive::ReportArchive(const ReplUi::Repl::Engine& engine, LogSource logs)
    : engine_(engine), logs_(std::move(logs)) {}

std::string ReportArchive::GetDefaultOutputDir() {
  // On this platform the desktop is the one the user's folder settings name; a machine without
  // a desktop folder gets the home folder, where the report can be written.
  const std::string home = Common::ToStdString(Ostro::GetHomeDir());
  std::string desktop = XdgDesktopFolder(home);
  if (desktop.empty()) desktop = Common::ToStdString(Ostro::GetDesktopPath());
  if (IsFolder(desktop)) return desktop;
  if (!home.empty()) return home;
  return desktop.empty() ? "." : desktop;
}

std::string ReportArchive::JoinOutputPath(const std::string& folder, const std::string& name) {
  std::string base = folder;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  const char separator = base.find('\\') != std::string::npos ? '\\' : '/';
  return base + separator + name;
}

bool ReportArchive::CreateReportZip(const std::string& outputFolder) const {
  try {
    return Write(outputFolder);
  } catch (const Common::Error& error) {
    OSTRO_LOG_TO(Common::EventLevelError, kEvent, "Failed to create report: " << error);
  } catch (const std::exception& error) {
    OSTRO_LOG_TO(Common::EventLevelError, kEvent, "Failed to create report: " << error.what());
  }
  return false;
}

bool ReportArchive::Write(const std::string& outputFolder) const {
  // Declared in the order of acquisition, so that they are released in reverse: the ZIP directory
  // borrows the archive file and must go first.
  std::unique_ptr<i_dir> logs(logs_.openLogDirectory ? logs_.openLogDirectory() : nullptr);
  if (!logs) {
    ReplUi::Basic::Warning("Log directory not accessible");
    return false;
  }
  const std::string suffix = ReportSuffix(logs_.logTimestamp ? logs_.logTimestamp() : std::string());
  const std::string path = JoinOutputPath(outputFolder, "nuv_report_" + suffix + ".zip");
  OSTRO_LOG_TO(Common::EventLevelInformation, kEvent, "Creating report: " << path);

  std::unique_ptr<rio_dir> root(OpenOSFiles());
  if (!root) {
    OSTRO_LOG_TO(Common::EventLevelError, kEvent, "Failed to open OS files directory");
    return false;
  }
  const Common::String widePath = Common::ToString(path);
  std::unique_ptr<rio_file> file(root->Create(widePath.c_str(), false, nullptr));
  if (!file || file->HasError()) {
    const Common::Error error = file ? file->GetError() : root->GetError();
    OSTRO_LOG_TO(Common::EventLevelError, kEvent,
                 "Failed to create zip file: " << path << " (error: 0x" << Hex(error.Code()) << ")");
    ReplUi::Basic::Error("Cannot create file: " + path + "\nCheck that the directory exists and is writable.");
    return false;
  }
  std::unique_ptr<FileZ::ZippedODirectory> zip(FileZ::CreateZipDirectory(file.get(), kLevel, "NUV Report", nullptr));
  if (!zip) {
    OSTRO_LOG_TO(Common::EventLevelError, kEvent, "Failed to create zip directory");
    return false;
  }

  AddLogFiles(*logs, *zip);

  const std::string historyName = "nuv_session_history_" + suffix + ".txt";
  std::unique_ptr<o_file> history(zip->Create(WrittenNow(historyName)));
  if (history && !history->HasError()) {
    std::string transcript = engine_.GetSessionTranscript();
    if (transcript.empty()) transcript = "No session activity recorded.\n";
    history->Write(transcript.data(), transcript.size());
    history->Flush();
    if (history->HasError()) {
      // Logged, not fatal: the log files are still worth having.
      OSTRO_LOG_TO(Common::EventLevelError, kEvent,
                   "Failed to write session history: " << historyName << ": " << history->GetError());
    } else {
      OSTRO_LOG_TO(Common::EventLevelDebug, kDetail, "Added session history: " << historyName);
    }
    history.reset();
  }

  // Without its central directory the file is no archive at all, so a failure here fails the
  // report instead of announcing it saved.
  zip->Flush();
  if (zip->HasError() || file->HasError()) {
    const Common::Error error = zip->HasError() ? zip->GetError() : file->GetError();
    OSTRO_LOG_TO(Common::EventLevelError, kEvent, "Failed to create report: " << error);
    ReplUi::Basic::Error("Cannot write file: " + path);
    return false;
  }
  ReplUi::Basic::Success("Report saved: " + path);
  OSTRO_LOG_TO(Common::EventLevelInformation, kEvent, "Report created successfully: " << path);
  return true;
}

}  // namespace NuvReport
