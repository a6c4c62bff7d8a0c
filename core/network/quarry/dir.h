// One directory of an account's cloud storage through the file layer's directory interface: it
// opens storage files for reading and appending, lists its entries, reports the account's space,
// deletes and renames files and hands out archive-I/O directories. The storage has no folders
// of its own to create or remove through it.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/common/string.h"
#include "core/file/dir.h"
#include "core/network/quarry/settings.h"
#include "standin/quarry_client/quarry_client.h"

namespace Quarry::File {

// Open modes of the storage library.
constexpr int kOpenRead = QUARRY_O_RDONLY;
constexpr int kOpenWrite = QUARRY_O_WRONLY;
constexpr int kOpenCreate = QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC;
// The storage's exclusive lock level.
constexpr int kExclusiveLock = 2;

class Dir : public rio_dir {
 public:
  // path ends with "/" (the root is "/"). Takes a client reference of its own; drnAddress is the
  // front-end endpoint the client was made for, named in the detail of its errors. Files opened
  // here get both time-outs; the directory's own calls use the open/close one.
  Dir(Common::String path, quarry_client* client, std::string drnAddress, OpsTimeouts timeouts);
  ~Dir() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  // A null name is a caller's bug and stops the process. The storage is not asked: the directory
  // need not exist.
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& path) override;
  // An empty directory gives an iterator at its end (0x40002).
  iterator* GetIterator() override;
  // The one named entry.
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const unsigned short* FullPath() override;
  int CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  unsigned DriveType() override;
  void GetDriveSize(int64_t& total, int64_t& free, int64_t& available) override;
  bool IsPathSeparator(unsigned short ch) const override;
  unsigned short PathSeparator() const override;
  // "EDFL" clears the last error; "ARIO" hands out an archive-I/O directory on this one.
  void IOCTL(ioctl_argument& argument) override;

  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  // Without sharing, the file is locked exclusively.
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;

  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* old_name, const unsigned short* new_name) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;

  // The storage path of a name in this directory, normalised ("." and empty parts skipped, ".."
  // going up, a leading "/" starting at the root).
  Common::String JoinPath(const unsigned short* name) const;
  std::string GetFilePath(const unsigned short* name) const;

  // Opens the named file in the mode, locked exclusively when asked; a refused lock closes it.
  [[nodiscard]] Common::Error OpenFile(quarry_file*& file, const unsigned short* name, int mode, bool lock);
  // Starts the listing: a null cursor for an empty directory, else one on the first entry.
  [[nodiscard]] Common::Error GetIteratorData(quarry_dirlist_iter*& cursor);
  // The detail of this directory's endpoint over a storage error.
  [[nodiscard]] Common::Error CreateErrorWithDrnDetail(Common::LineTag tag, unsigned int code,
                                                       const unsigned short* text, const Common::Error& cause) const;

  const Common::String& Path() const { return path_; }
  quarry_client* Client() const { return client_; }
  const std::string& DrnAddress() const { return drnAddress_; }
  const OpsTimeouts& Timeouts() const { return timeouts_; }

 private:
  // The path without its trailing "/" (the root stays "/"), in UTF-8.
  std::string StoragePath() const;
  // The full path of an entry of a listing, or of an identifier; false for objects of other
  // kinds and for a listing past its end.
  static bool PathOf(iterator* entry, Common::String& out);
  static bool PathOf(const file_identifier* id, Common::String& out);
  // byName called with that path; 0x4001F and null when there is none.
  template <class R, class Named, class ByName>
  R* ByPath(Named named, ByName&& byName);
  rio_file* OpenForAppend(const unsigned short* name, int mode, bool shared);
  void ArchiveDirectory(ioctl_argument& argument);

  Common::String path_;
  quarry_client* client_;
  std::string drnAddress_;
  OpsTimeouts timeouts_;
};

}  // namespace Quarry::File
