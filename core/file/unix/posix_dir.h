// The local file system as a directory: one directory of the machine named by its absolute
// path. A directory object is its path; it holds no descriptor.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "core/common/string.h"
#include "core/file/dir.h"
#include "core/file/unix/posix_file.h"

struct PosixWatchRecord;

class posix_dir : public rio_dir {
 public:
  class stat_iterator;
  class iterator;
  class self_iterator;

  // `native_path` is absolute and normalised (no trailing '/', "/" for the root).
  explicit posix_dir(std::string native_path);
  ~posix_dir() override;

  // --- opening ---
  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(i_dir::iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(i_dir::iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;
  posix_dir* OpenDir(const unsigned short* name) override;
  posix_dir* OpenDir(i_dir::iterator* entry) override;
  posix_dir* OpenDir(const file_identifier* id) override;
  posix_dir* OpenDirOfFile(const unsigned short*& path) override;
  posix_dir* OpenSpecialDir(file_type kind) override;

  // --- listing (posix_iterator.cpp) ---
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;

  // --- queries ---
  const unsigned short* FullPath() override;
  const unsigned short* NativePath() { return FullPath(); }
  const std::string& Path() const { return m_path; }
  int CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  unsigned DriveType() override;
  void GetDriveSize(int64_t& total, int64_t& free, int64_t& available) override;
  bool IsPathSeparator(unsigned short ch) const override;
  unsigned short PathSeparator() const override;
  bool IsNativePath() const override;
  i_dir* ResolveSymLinks(const file_identifier* id, uint32_t flags, file_identifier** resolved) override;

  // --- entries ---
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* old_name, const unsigned short* new_name) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* target) override;
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;
  void SetUnixPermissions(const unsigned short* name, uint32_t mode) override;
  void SetUnixOwner(const unsigned short* name, uint32_t uid, uint32_t gid) override;
  void CreateDeviceNode(const unsigned short* name, file_type kind, uint32_t mode, uint32_t major,
                        uint32_t minor) override;

  // --- extension requests (posix_dir_ioctl.cpp) ---
  void IOCTL(ioctl_argument& argument) override;

  // --- change notification (posix_notification.cpp) ---
  void EnableNotification(i_dir::notification* sink) override;
  void ResumeNotification() override;

  // --- the implementation's own operations ---
  virtual posix_file* Open(const std::string& native_path, int flags, bool shared, int mode, bool no_cache);
  virtual iterator* CreateIterator(const char* path, DIR* stream);
  virtual self_iterator* CreateSelfIterator(const char* path);

  // The directory that stands for a working folder that could not be read: relative names
  // fail with `error`, absolute ones still resolve.
  static posix_dir* Unresolved(const Common::Error& error);

 private:
  friend struct PosixNotificationAccess;

  // Name resolution: the native path of an entry, or false with the error stored.
  bool GetPath(const unsigned short* name, std::string& out);
  bool GetPath(i_dir::iterator* entry, std::string& out);
  bool GetPath(const file_identifier* id, std::string& out);
  bool JoinNarrow(const char* name, std::string& out);

  template <class Name>
  posix_file* OpenNamed(Name name, int flags, bool shared, int mode);
  i_dir::iterator* AdoptSelfIterator(self_iterator* it);

  std::string m_path;
  Common::String m_full_path;
  PosixWatchRecord* m_watch = nullptr;
  Common::Error m_unresolved;  // success unless this stands for an unreadable working folder
};

// The local file system on the process's working folder, owned by the caller.
rio_dir* OpenOSFiles();

// Now, in milliseconds since 1970-01-01 UTC.
int64_t CurrentTime();
// Minus the local offset from UTC now, in milliseconds: local time plus the bias gives UTC.
int64_t TimeZoneBias();

// Listing cursors and their common base: every attribute from the status record of the entry
// (lstat, so a link describes itself).
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  ~stat_iterator() override;

  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  int64_t Size() override;
  int64_t SizeOnDisk() override;
  int64_t ModificationTime() override;
  int64_t StatusChangeTime() override;
  int64_t AccessTime() override;
  uint32_t UnixPermissions() override;
  bool IsHidden() override;
  uint32_t OwnerID() override;
  uint32_t GroupID() override;
  uint32_t HardLinkCount() override;
  uint32_t DeviceMajor() override;
  uint32_t DeviceMinor() override;
  uint64_t InodeId() override;
  const unsigned short* SymbolicLinkTarget() override;
  file_type FileType() override;

  virtual const char* GetFileName() = 0;
  virtual void StatFile() = 0;
  virtual void AcquireAllocatedSize() = 0;

  const struct stat& Status() const { return m_status; }
  bool StatusValid() const { return m_status_valid; }

 protected:
  // lstat of path; true when the record is current. `dir_fd` and `name` let the listing ask
  // relative to its open folder, which spares the kernel the walk down the whole path.
  bool DoStat(const char* path, int dir_fd = -1, const char* name = nullptr);
  void ClearEntry();
  bool LinkPath(std::string& out);

  Common::String m_name;
  Common::String m_link_target;
  bool m_status_valid = false;
  struct stat m_status {};
  std::string m_link_path;
  int m_link_read = 0;
  uint64_t m_size_on_disk = 0;
  bool m_size_on_disk_known = false;
};

class posix_dir::self_iterator final : public posix_dir::stat_iterator {
 public:
  explicit self_iterator(const char* path);
  void Next() override;
  const char* GetFileName() override;
  void StatFile() override;
  void AcquireAllocatedSize() override;

 private:
  std::string m_entry_name;
  std::string m_entry_path;
};

class posix_dir::iterator final : public posix_dir::stat_iterator {
 public:
  iterator(const char* path, DIR* stream);
  ~iterator() override;
  void Next() override;
  file_type FileType() override;
  const char* GetFileName() override;
  void StatFile() override;
  void AcquireAllocatedSize() override;

 private:
  std::string m_dir_path;  // with a trailing '/' unless it is the root
  DIR* m_stream;
  struct dirent* m_entry = nullptr;
  self_iterator m_self;
};
