// The listing side of the storage directory: iterators over a storage listing, over no entry
// and over one named entry, and the identity of an entry. Only the storage directory makes them;
// callers see the file layer's interfaces.
#pragma once

#include <cstdint>

#include "core/common/string.h"
#include "core/file/dir.h"
#include "standin/quarry_client/quarry_client.h"

namespace Quarry::File {

class Identifier : public file_identifier {
 public:
  explicit Identifier(Common::String path) : path_(std::move(path)) {}
  ~Identifier() override;
  file_identifier* Clone() const override;
  const Common::String& Path() const { return path_; }

 private:
  Common::String path_;
};

// Walks a storage listing that stands on its first entry. Holds a client reference of its own
// and owns the cursor; both are given back when it is deleted.
class Iterator : public i_dir::iterator {
 public:
  // directoryPath ends with "/"; timeoutMs bounds each step.
  Iterator(quarry_client* client, quarry_dirlist_iter* cursor, Common::String directoryPath, uint32_t timeoutMs);
  ~Iterator() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  int64_t Size() override;
  int64_t SizeOnDisk() override;
  file_type FileType() override;
  int64_t ModificationTime() override;
  void IOCTL(ioctl_argument& argument) override;

  const Common::String& DirectoryPath() const { return directoryPath_; }

 private:
  quarry_client* client_;
  quarry_dirlist_iter* cursor_;
  Common::String directoryPath_;
  Common::String name_;
  uint32_t timeoutMs_;
};

// The listing of an empty directory: at its end from the start.
class EmptyIterator : public i_dir::iterator {
 public:
  EmptyIterator();
  ~EmptyIterator() override;
  void Next() override {}
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  int64_t Size() override;
  file_type FileType() override;
};

// One named entry, from its attributes.
class SingleFileIterator : public i_dir::iterator {
 public:
  SingleFileIterator(const quarry_attr& attributes, Common::String fullPath);
  ~SingleFileIterator() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  int64_t Size() override;
  int64_t SizeOnDisk() override;
  file_type FileType() override;
  int64_t ModificationTime() override;
  void IOCTL(ioctl_argument& argument) override;

  const Common::String& FullPath() const { return fullPath_; }

 private:
  quarry_attr attributes_;
  Common::String fullPath_;
};

}  // namespace Quarry::File
