// A write-only directory over one output that becomes a ZIP archive: folders and files are
// added one after the other, each file's data deflated and written on worker threads, and the
// root's Flush completes the archive.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/common/file_object.h"
#include "core/common/string.h"
#include "core/file/file.h"
#include "core/file/zip/zip_format.h"

namespace FileZ {

class ZippedODirectory : public file_object {
 public:
  struct MetaData {
    Common::String name;  // below the folder; the root drops one leading '/'
    uint32_t attributes = 0;
    int64_t creation_time = 0;  // milliseconds since 1970-01-01 UTC, 0 when absent
    int64_t modification_time = 0;
    int64_t access_time = 0;
  };

  ~ZippedODirectory() override;
  // A folder entry, and an object that adds entries below it. Refused with 0x4001F while a
  // file is open.
  virtual ZippedODirectory* CreateDir(const MetaData& meta) = 0;
  // A file entry and the output for its data; null while another file is open.
  virtual o_file* Create(const MetaData& meta) = 0;
  // The root completes the archive; a folder below it answers 0x4000E.
  virtual void Flush() = 0;
};

// The root of a new archive on `out` (borrowed; the caller deletes it after every archive
// object). `comment` is required; a null code page means the default DOS code page.
ZippedODirectory* CreateZipDirectory(o_file* out, CompressionLevel level, const char* comment, const char* codepage,
                                     Common::Error& error);
ZippedODirectory* CreateZipDirectory(o_file* out, CompressionLevel level, const char* comment, const char* codepage);

}  // namespace FileZ
