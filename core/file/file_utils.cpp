/*
 * Builds recursive directory creation, a copy loop, flag requests and file-name conversion on the
 * abstract file and directory interfaces. Operations that can fail take the stored error out of
 * the object concerned with GetError and return it. The flag helpers wrap their values in a
 * request and pass its head to IOCTL, where the four-letter code tells the receiver which
 * operation is meant.
 */
#include "core/file/file_utils.h"

#include <deque>
#include <memory>
#include <new>

#include "core/file/file_errors.h"
#include "core/file/ioctl_requests.h"

namespace {

const unsigned short kDot[] = {'.', 0};
const unsigned short kDotDot[] = {'.', '.', 0};

// A creation that failed only because the directory is already there counts as done.
bool CreatedOrExists(const Common::Error& error) {
  return error.IsSuccess() || FileErrors::ChainHolds(error, FileErrors::kAlreadyExists);
}

rio_dir* Parent(rio_dir* dir) { return dir->OpenDir(kDotDot); }

}  // namespace

// Climbs through ".." until some ancestor exists or can be made, then creates the missing levels
// downwards. For a/b/c with just a present, c and b fail and are queued as b, c; a counts as done;
// then b and c are made in that order.
Common::Error CreateDirRecursive(rio_dir* dir, const file_access_internals* access) {
  if (i_dir::iterator* self = dir->GetSelfIterator()) {
    delete self;
    return Common::Error();
  }
  std::unique_ptr<rio_dir> parent(Parent(dir));
  static_cast<void>(dir->GetError());  // whatever the parent request left; the creation below decides
  dir->CreateDir(kDot, access);
  Common::Error last = dir->GetError();
  if (CreatedOrExists(last)) return Common::Error();

  // Directories still to make, topmost first; the front is owned except `dir` itself.
  std::deque<rio_dir*> missing{dir};
  auto release = [&] {
    for (rio_dir* d : missing) {
      if (d != dir) delete d;
    }
  };
  bool anchored = false;
  while (parent) {
    const unsigned short* path = parent->FullPath();
    // The climb goes on only while the parent strictly contains the topmost missing directory. If
    // ".." leads back to the same directory, CompareDir gives 0 and the loop ends instead of
    // running for ever.
    if (parent->CompareDir(missing.front()) != 1 || path == nullptr || path[0] == 0) break;
    parent->CreateDir(kDot, access);
    last = parent->GetError();
    if (CreatedOrExists(last)) {
      anchored = true;
      break;
    }
    rio_dir* next = Parent(parent.get());
    if (next == nullptr) static_cast<void>(parent->GetError());  // climbing ends with the creation's error
    missing.push_front(parent.release());
    parent.reset(next);
  }
  if (!anchored) {
    release();
    return last;
  }
  Common::Error result;
  for (rio_dir* d : missing) {
    d->CreateDir(kDot, access);
    Common::Error step = d->GetError();
    if (!CreatedOrExists(step)) {
      result = step;
      break;
    }
  }
  release();
  return result;
}

Common::Error SimpleCopyFile(i_file* in, o_file* out, int64_t& copied, size_t chunk) {
  copied = 0;
  if (in == nullptr) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kRead);
  if (out == nullptr) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kWrite);
  if (chunk == 0) return Common::Error();
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunk]);
  if (!buffer) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
  for (;;) {
    size_t got = 0;
    // The three-argument Read reports a short count without an error, while the two-argument one
    // would record kEof on the last piece.
    in->Read(buffer.get(), chunk, got);
    if (in->HasError()) return in->GetError();
    if (got == 0) break;
    out->Write(buffer.get(), got);
    if (out->HasError()) return out->GetError();
    copied += static_cast<int64_t>(got);
    // A short read ends the copy: 10 bytes in chunks of 4 go as 4, 4 and 2, with no further read.
    if (got != chunk) break;
  }
  return Common::Error();
}

Common::Error GetExt2Flags(rio_dir* dir, const unsigned short* name, uint32_t& flags) {
  flags = 0;
  std::unique_ptr<ri_file> file(dir->OpenI(name, true));
  if (!file) return dir->GetError();
  ioctl_get_ext2_flags request;
  file->IOCTL(request.head);
  flags = request.flags;
  return file->GetError();
}

Common::Error SetMacFlags(o_dir* dir, const unsigned short* name, uint32_t flags) {
  ioctl_named_flags request{{IoctlCode("SMFN")}, name, flags};
  dir->IOCTL(request.head);
  return dir->GetError();
}

Common::Error SetMacFlags(file_object* file, uint32_t flags) {
  ioctl_file_flags request{{IoctlCode("SMUF")}, flags};
  file->IOCTL(request.head);
  return file->GetError();
}

// flags is set even when the request fails, staying 0 unless the receiver wrote to it, so look at
// the returned error before using it.
Common::Error GetMacFlags(o_dir* dir, const unsigned short* name, uint32_t& flags) {
  ioctl_named_flags request{{IoctlCode("GMFN")}, name, 0};
  dir->IOCTL(request.head);
  flags = request.flags;
  return dir->GetError();
}

std::string ConvertFileNameToAscii(const unsigned short* name) {
  std::string out;
  if (name != nullptr) Common::ConvertToUtf8(out, name, static_cast<size_t>(-1));
  return out;
}

Common::String ConvertFileNameFromAscii(const char* name) {
  Common::String out;
  if (name != nullptr) Common::ConvertFromUtf8(out, name, static_cast<size_t>(-1));
  return out;
}
