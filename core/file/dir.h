// The directory interfaces: opening and creating files, walking and listing, moving, deleting
// and linking entries, setting attributes. Names are UTF-16 texts relative to the directory.
// Failures follow the stored-error convention of the file interfaces.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/file/file.h"

// The kind of a directory entry; also the kind argument of CreateSymLink, CreateDeviceNode and
// OpenSpecialDir.
enum file_type : unsigned {
  FT_REGULAR = 0,
  FT_CHAR_DEVICE = 1,
  FT_BLOCK_DEVICE = 2,
  FT_FIFO = 3,
  FT_SOCKET = 4,
  FT_SYMLINK = 5,
  FT_DIRECTORY = 128,
  FT_SPECIAL_APP_SUPPORT = 143,
  FT_SPECIAL_HOME = 144,
  FT_SPECIAL_HOME_2 = 145,
  FT_SPECIAL_TEMP = 149,
  FT_MOUNT_POINT = 155,  // a directory on another device than its parent
  FT_SPECIAL_LOGS = 156,
};

constexpr unsigned kDriveTypeDefault = 137;
constexpr unsigned kDriveTypePosix = 131;
constexpr unsigned kDriveTypeStorage = 132;

// The clonable identity of one entry; compared only through the directory that made it.
class file_identifier {
 public:
  virtual ~file_identifier();
  virtual file_identifier* Clone() const = 0;
};

// The identity kept by the local listing: a shared, immutable record of the UTF-16 name and the
// native bytes.
class the_identifier : public file_identifier {
 public:
  // A null name counts as empty; native_length bytes of native are copied (0: no native name).
  the_identifier(const unsigned short* name, const char* native, uint32_t native_length);
  ~the_identifier() override;
  file_identifier* Clone() const override;

  const unsigned short* Name() const;
  const char* Native() const;  // null without a native name

  the_identifier(const the_identifier&) = delete;
  the_identifier& operator=(const the_identifier&) = delete;

 private:
  struct Record;
  static Record* EmptyRecord();
  explicit the_identifier(Record* shared);
  Record* record_;
};

class o_dir;
class rio_dir;

class i_dir : public virtual file_object {
 public:
  class iterator;
  class notification;

  virtual ri_file* OpenI(const unsigned short* name, bool shared) = 0;
  virtual ri_file* OpenI(iterator* entry, bool shared) = 0;
  virtual ri_file* OpenI(const file_identifier* id, bool shared) = 0;
  virtual i_dir* OpenDir(const unsigned short* name) = 0;
  virtual i_dir* OpenDir(iterator* entry) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  // The directory holding the entry named by the relative path; on success the pointer moves to
  // the entry's own name. Without a separator: this same directory, pointer unchanged.
  virtual i_dir* OpenDirOfFile(const unsigned short*& path) = 0;
  // Default: null, nothing recorded.
  virtual rio_dir* OpenRIODir();
  // Default: 0x4000E, null.
  virtual i_dir* OpenSpecialDir(file_type kind);
  virtual iterator* GetIterator() = 0;
  virtual iterator* GetIterator(const unsigned short* name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  virtual iterator* GetSelfIterator() = 0;
  // Default: null.
  virtual const unsigned short* FullPath();
  // 0: the same directory; 1: other lies inside this one; 2: otherwise.
  virtual int CompareDir(i_dir* other) = 0;
  virtual int CompareIDs(const file_identifier* a, const file_identifier* b) = 0;
  virtual unsigned DriveType();
  // Default: three zeros and 0x4000E.
  virtual void GetDriveSize(int64_t& total, int64_t& free, int64_t& available);
  // Default: an empty text when size is not 0, and 0x4000E.
  virtual void GetVolumeLabel(unsigned short* buffer, uint32_t size);
  virtual bool IsPathSeparator(unsigned short ch) const;
  virtual unsigned short PathSeparator() const;
  virtual bool IsNativePath() const;
  // Default: 0x4000E whatever is pending.
  void IOCTL(ioctl_argument& argument) override;
  // Default: 0x4000E.
  virtual void EnableNotification(notification* sink);
  // Default: nothing.
  virtual void ResumeNotification();
  // The directory and the identifier of the entry after links are resolved. The default resolves
  // nothing: OpenDir(".") and a clone of id.
  virtual i_dir* ResolveSymLinks(const file_identifier* id, uint32_t flags, file_identifier** resolved);
  virtual void* GetShellIDLIST(const file_identifier* id, bool flag);
  virtual file_identifier* ResolveShellIDLIST(const void* list);
  virtual void* GetShellObject();
  ~i_dir() override;
};

// The listing cursor, positioned on one entry. A cursor with no entry left holds 0x40002.
// Times are milliseconds since 1970-01-01 UTC, 0 meaning no time. Texts belong to the cursor
// and are replaced by Next.
class i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override;
  virtual void Next() = 0;
  virtual file_identifier* GetIdentifier() = 0;
  virtual const unsigned short* FileName() = 0;
  virtual const unsigned short* ShortName();
  virtual const unsigned short* DisplayName();
  virtual const unsigned short* PrincipalName();
  virtual int64_t Size() = 0;
  virtual int64_t SizeOnDisk();
  virtual file_type FileType() = 0;
  virtual int64_t ModificationTime();
  virtual int64_t StatusChangeTime();
  virtual int64_t CreationTime();
  virtual int64_t AccessTime();
  virtual uint32_t DOSAttributes();
  virtual uint32_t UnixPermissions();
  virtual bool IsHidden();
  virtual uint32_t OwnerID();
  virtual uint32_t GroupID();
  virtual const void* OwnerSID();
  virtual uint32_t HardLinkCount();
  virtual uint32_t DeviceMajor();
  virtual uint32_t DeviceMinor();
  virtual bool HasSubdirectories();
  virtual uint64_t InodeId();
  virtual const unsigned short* SymbolicLinkTarget();
};

// Change-notification sink, reference counted with an atomic count (the watcher thread takes and
// drops references while the owner may drop its own). A new sink holds its creator's reference,
// which the creator gives back with Release.
class i_dir::notification {
 public:
  // Called with a directory object on the changed directory, valid only during the call.
  virtual void Notify(i_dir* changed) = 0;
  virtual ~notification();

  void AddRef() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  notification() = default;

 private:
  std::atomic<uint64_t> count_{1};
};

class si_dir : public i_dir {
 public:
  si_dir* OpenSpecialDir(file_type kind) override;
  ~si_dir() override;
};

class ri_dir : public si_dir {
 public:
  ri_dir* OpenSpecialDir(file_type kind) override;
  ~ri_dir() override;
};

class o_dir : public virtual file_object {
 public:
  virtual o_file* OpenO(const unsigned short* name, bool shared) = 0;
  virtual void Remove(const unsigned short* name) = 0;
  virtual void Rename(const unsigned short* old_name, const unsigned short* new_name) = 0;
  // The defaults below record 0x4000E.
  virtual void CreateHardLink(const unsigned short* name, const unsigned short* target);
  virtual void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                             const file_access_internals* access);
  virtual void CreateDir(const unsigned short* name, const file_access_internals* access) = 0;
  virtual void RemoveDir(const unsigned short* name) = 0;
  virtual void SetAccessRights(const unsigned short* name, const file_access_internals* access);
  virtual void SetDOSAttributes(const unsigned short* name, uint32_t attributes);
  virtual void SetUnixPermissions(const unsigned short* name, uint32_t mode);
  virtual void SetUnixOwner(const unsigned short* name, uint32_t uid, uint32_t gid);
  virtual void CreateDeviceNode(const unsigned short* name, file_type kind, uint32_t mode, uint32_t major,
                                uint32_t minor);
  void IOCTL(ioctl_argument& argument) override;
  virtual o_file* CreateO(const unsigned short* name, bool shared, const file_access_internals* access) = 0;
  virtual o_dir* OpenDirO(const unsigned short* name) = 0;
  virtual o_dir* OpenDirOfFileO(const unsigned short*& path) = 0;
  ~o_dir() override;
};

class ro_dir : public o_dir {
 public:
  ~ro_dir() override;
};

// The full directory; what every implementation of this system is. Directories it opens are
// of the same implementation, so they are rio_dir too.
class rio_dir : public ri_dir, public ro_dir {
 public:
  rio_dir* OpenDir(const unsigned short* name) override = 0;
  rio_dir* OpenDir(iterator* entry) override = 0;
  rio_dir* OpenDir(const file_identifier* id) override = 0;
  rio_dir* OpenDirOfFile(const unsigned short*& path) override = 0;

  ro_file* OpenO(const unsigned short* name, bool shared) override = 0;
  virtual ro_file* OpenO(iterator* entry, bool shared) = 0;
  virtual ro_file* OpenO(const file_identifier* id, bool shared) = 0;
  virtual rio_file* OpenIO(const unsigned short* name, bool shared) = 0;
  virtual rio_file* OpenIO(iterator* entry, bool shared) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool shared) = 0;
  // Makes the file or truncates an existing one.
  virtual rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) = 0;

  // Forwarders to the input-side operations.
  o_file* CreateO(const unsigned short* name, bool shared, const file_access_internals* access) override;
  o_dir* OpenDirO(const unsigned short* name) override;
  o_dir* OpenDirOfFileO(const unsigned short*& path) override;

  // OpenDir("."): a new object on the same directory.
  rio_dir* OpenRIODir() override;
  // The input side's default: one operation for both sides.
  void IOCTL(ioctl_argument& argument) override;
  ~rio_dir() override;
};
