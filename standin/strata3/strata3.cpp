// The archive library over the storage client. Every call moves into the archive's process,
// installs the archive's own context (so that remote_archive_cancel reaches whatever the call
// waits for) and bounds each storage request by the directory's time-out for its kind. State is
// shared by the coroutines of one process under its baton, so it needs no lock; the cancel flag
// is the one field written from other threads.
#include "standin/strata3/strata3.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "standin/strata3/format.h"

namespace fmt = strata3_format;

// The records callers read at fixed offsets.
static_assert(sizeof(ar_error) == 48);
static_assert(sizeof(ar_connection_record) == 48 && offsetof(ar_connection_record, address) == 8 &&
              offsetof(ar_connection_record, session) == 32);
static_assert(offsetof(ar_stream_info, size) == 32);
static_assert(sizeof(pylon_netaddr) == 24);

// The directory that archives are opened in. Its creator holds the first reference and each open
// archive one more, so the creator may put it before the archives are closed; the last put gives
// back the client.
struct ar_io_dir {
  std::atomic<int> refs{1};
  quarry_client* client = nullptr;
  std::string path;
  // Slots 0, 1 and 2 bound open and close, read, and write; 0 leaves a request without a limit of
  // its own.
  uint32_t timeouts[6] = {0, 0, 0, 0, 0, 0};
};

// Level and dedup are fixed by opening for writing; file, end, header and index belong to the
// current opening. While writing, the index describes blocks already in the file, and data not
// there yet waits in the items' pending buffers.
struct remote_archive {
  pylon_process* proc = nullptr;
  pylon_context* ctx = nullptr;
  std::atomic<bool> canceled{false};
  uint8_t level = 2;
  bool dedup = false;
  bool autocommit = true;
  ar_io_dir* dir = nullptr;
  std::string path;
  bool open = false;
  bool writing = false;
  quarry_file* file = nullptr;
  uint64_t end = 0;  // where the next byte goes
  fmt::Header header;
  fmt::Index index;
  uint32_t commits = 0;
  // Set when the archive holds changes that no commit covers yet; closing commits only then.
  bool dirty = false;
  std::vector<archive_item*> items;  // open item handles, for the commit's flush
};

// Names its item by position, because adding items can move the vector's elements, while positions
// hold: items are only added at the end. One item may have several handles, as each query makes a
// new one.
struct archive_item {
  remote_archive* archive = nullptr;
  size_t index = 0;  // into archive->index.items
  int refs = 1;      // the handle and each stream
  bool closed = false;
  std::string pending;  // written data not yet in a block
  archive_stream* writer = nullptr;
  ar_stream_info info{};
};

// Keeps its item handle alive by a reference. A reading stream holds the block it unpacked last,
// so that small consecutive reads do not fetch and inflate it again.
struct archive_stream {
  archive_item* item = nullptr;
  bool write = false;
  size_t cached = SIZE_MAX;  // block whose data is in `data`
  std::string data;
};

namespace {

enum Kind { kOpenClose, kRead, kWrite };

unsigned TimeoutOf(const ar_io_dir* d, Kind k) {
  if (!d) return 0;
  return k == kOpenClose ? d->timeouts[0] : k == kRead ? d->timeouts[1] : d->timeouts[2];
}

// Bounds one storage request; restores the context that was current.
class RequestScope {
 public:
  // Takes the current context before the time-out changes it, so that the destructor can put it
  // back and the next request gets a full time-out of its own.
  explicit RequestScope(unsigned ms) : saved_(pylon_context_get(nullptr)) {
    if (ms) pylon_co_ctx_set_timeout_(ms, "strata3");
  }
  ~RequestScope() {
    pylon_co_set_ctx(saved_);
    pylon_context_put(saved_);
  }

 private:
  pylon_context* saved_;
};

// Runs f on a coroutine of `proc`, on `ctx` when given.
template <class F>
int InProcess(pylon_process* proc, pylon_context* ctx, F&& f) {
  // A caller already on a coroutine runs f right there; a plain thread is moved over for the call
  // and back after it. If the move fails, f does not run. f has to return normally, because the
  // context and the thread are restored by the statements after it, not by destructors.
  bool outside = __pylon_thread_tls.co == nullptr;
  if (outside && pylon_move_to_coroutine(proc) != 0) return AR_E_INVALID;
  pylon_context* saved = ctx ? pylon_context_get(nullptr) : nullptr;
  if (ctx) pylon_co_set_ctx(ctx);
  int rc = f();
  if (ctx) {
    pylon_co_set_ctx(saved);
    pylon_context_put(saved);
  }
  if (outside) pylon_move_from_coroutine();
  return rc;
}

// A storage code as the archive reports it.
int Map(int rc) {
  // Counts and 0 pass through, and so do codes from -4096 down, which are the archive's own
  // already. Only -1 to -4095 are translated as storage codes.
  if (rc >= 0 || rc <= -4096) return rc;
  switch (-rc) {
    case PYLON_ENOENT:
      return AR_E_NOT_FOUND;
    case PYLON_ETIMEDOUT:
    case PYLON_ECONNTIMEDOUT:
      return AR_E_NET_TIMEOUT;
    case PYLON_ENET:
    case PYLON_ECONNRESET:
    case PYLON_EPROTO:
      return AR_E_NET;
    case PYLON_ECANCELED:
      return AR_E_CANCELED;
    case PYLON_ENOSPC:
    case PYLON_EQUOTA:
      return AR_E_DISK_FULL;
    case PYLON_EACCES:
    case PYLON_ECERT:
    case PYLON_ECERT_REVOKED:
    case PYLON_ECERT_EXPIRED:
    case PYLON_ECERT_UNKNOWN_CA:
    case PYLON_ECERT_REJECTED:
    case PYLON_ESERVER_CERT:
      return AR_E_ACCESS;
    case PYLON_EROFS:
      return AR_E_READONLY;
    case PYLON_ELOCKED:
      return AR_E_LOCKED;
    case PYLON_ENOMEM:
      return AR_E_NOMEM;
    case PYLON_EINVAL:
      return AR_E_INVALID;
    default:
      return AR_E_IO;
  }
}

bool IsNetwork(int rc) { return rc == AR_E_NET || rc == AR_E_NET_TIMEOUT; }

// An ar_error only points at its texts and its connection record. They live here, so they last
// until the same thread records another failure or ends.
thread_local std::string t_message, t_path, t_function;
thread_local ar_connection_record t_connection;

void SetError(ar_error* e, int code, const char* function, const std::string& path, const remote_archive* a) {
  // The first failure wins: an error whose code is already set is left alone, so callers have to
  // pass one with code 0.
  if (!e || e->code != 0 || code >= 0) return;
  t_message = ar_strerror(code);
  t_path = path;
  t_function = function;
  e->code = code;
  e->message = t_message.c_str();
  e->path = t_path.c_str();
  e->function = t_function.c_str();
  e->data = nullptr;
  e->size = 0;
  e->kind = AR_ERROR_KIND_ARCHIVE;
  if (IsNetwork(code)) {
    t_connection = ar_connection_record{};
    if (a) {
      memcpy(t_connection.session, a->header.id, 16);
      if (a->dir) (void)quarry_client_get_peer_address(a->dir->client, &t_connection.address);
    }
    e->kind = AR_ERROR_KIND_CONNECTION;
    e->data = &t_connection;
    e->size = sizeof t_connection;
  }
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Without slashes, "." and "..", the joined path names an entry directly in the directory.
bool ValidName(const char* name) {
  if (!name) return false;
  size_t n = strlen(name);
  return n > 0 && n <= 255 && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Returns 0 only when all of length has been read; short reads are continued. Each piece of at
// most 4 MiB has its own time-out, so that a large index is not held to the limit of a single
// read: 64 MiB takes at least 16 requests.
int Pread(remote_archive* a, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(length - done, 4u << 20));
    int rc;
    {
      RequestScope scope(TimeoutOf(a->dir, kRead));
      rc = quarry_file_pread(a->file, static_cast<int64_t>(offset + done), n, out.data() + done);
    }
    if (rc < 0) return Map(rc);
    if (rc == 0) return AR_E_CORRUPT;  // the file ends before what the archive names
    done += static_cast<size_t>(rc);
  }
  return 0;
}

// Writes at a->end and moves it after each piece, so it stays right for the pieces written even
// when a later one fails. Unlike a short read, a short write is an error and is not continued.
int Append(remote_archive* a, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = std::min<size_t>(bytes.size() - done, 4u << 20);
    quarry_iovec v{bytes.data() + done, n};
    int rc;
    {
      RequestScope scope(TimeoutOf(a->dir, kWrite));
      rc = quarry_file_pwrite(a->file, static_cast<int64_t>(a->end), &v, 1);
    }
    if (rc < 0) return Map(rc);
    if (static_cast<size_t>(rc) != n) return AR_E_IO;
    a->end += n;
    done += n;
  }
  return 0;
}

int ZLevel(uint8_t level) { return level <= 1 ? 1 : level == 2 ? 6 : 9; }

// Deflates `raw` when that pays; random data is recognised by a trial on its first 64 KiB and
// stored raw without compressing the rest.
bool Deflate(const std::string_view raw, uint8_t level, std::string& out) {
  if (level == 0 || raw.empty()) return false;
  auto attempt = [&](std::string_view in, int zlevel, std::string& dst) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    dst.resize(size);
    if (compress2(reinterpret_cast<Bytef*>(dst.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), zlevel) != Z_OK)
      return false;
    dst.resize(size);
    return true;
  };
  // Up to 128 KiB the full attempt is made at once. Above that the fastest level is tried on 65536
  // bytes, and a result of 64225 bytes (98 percent) or more means the block is stored raw.
  if (raw.size() > 128 * 1024) {
    std::string probe;
    std::string_view head = raw.substr(0, 64 * 1024);
    if (!attempt(head, 1, probe) || probe.size() >= head.size() * 98 / 100) return false;
  }
  if (!attempt(raw, ZLevel(level), out)) return false;
  // An equal size is no gain. On false the caller stores the raw data and ignores `out`.
  return out.size() < raw.size();
}

// Writes one block at the archive's end. The file offset is taken before Append moves the end, and
// the index takes the block only after header and data are written, so a failed write leaves the
// item's size and block list as they were.
int EmitBlock(archive_item* item, std::string_view raw) {
  remote_archive* a = item->archive;
  fmt::Item& it = a->index.items[item->index];
  fmt::Block b;
  b.stream_offset = it.size;
  b.file_offset = a->end;
  b.raw = static_cast<uint32_t>(raw.size());
  // Taken over the raw data, so that a reader's check covers the inflating as well as the stored
  // bytes.
  b.crc = fmt::Crc(raw);
  std::string deflated;
  bool packed = Deflate(raw, a->level, deflated);
  b.method = packed ? fmt::kMethodDeflate : fmt::kMethodRaw;
  b.stored = static_cast<uint32_t>(packed ? deflated.size() : raw.size());
  std::string bytes = fmt::EncodeBlockHeader(static_cast<uint32_t>(item->index), b);
  bytes.append(packed ? std::string_view(deflated) : raw);
  if (int rc = Append(a, bytes)) return rc;
  it.blocks.push_back(b);
  it.size += b.raw;
  a->dirty = true;
  return 0;
}

// Makes one block of whatever is buffered. It may be shorter than 1 MiB even in the middle of a
// stream, as each block carries its own offset and size.
int Flush(archive_item* item) {
  if (item->pending.empty()) return 0;
  std::string data;
  data.swap(item->pending);
  return EmitBlock(item, data);
}

int Check(remote_archive* a) {
  if (a->canceled.load()) return AR_E_CANCELED;
  return 0;
}

// Appends a complete index and a trailer after the blocks. Those of earlier commits stay in the
// file unread, since OpenForRead starts from the last 32 bytes. The open items are flushed first,
// because the index has to describe their data, and dirty is cleared only once the sync has
// succeeded.
int Commit(remote_archive* a) {
  for (archive_item* item : a->items)
    if (int rc = Flush(item)) return rc;
  std::string index = fmt::EncodeIndex(a->index);
  fmt::Trailer t;
  t.index_crc = fmt::Crc(index);
  // The index starts where the blocks end; this has to be read before Append moves a->end.
  t.index_offset = a->end;
  t.index_length = index.size();
  t.commit = ++a->commits;
  if (index.size() > fmt::kMaxIndex) return AR_E_INVALID;
  index += fmt::EncodeTrailer(t);
  if (int rc = Append(a, index)) return rc;
  int rc;
  {
    RequestScope scope(TimeoutOf(a->dir, kWrite));
    rc = quarry_file_sync(a->file, 0);
  }
  if (rc < 0) return Map(rc);
  a->dirty = false;
  return 0;
}

// Checks the header, then goes to the trailer at the file's end and from there to the index. Each
// step is verified before its values are used for the next read.
int OpenForRead(remote_archive* a) {
  int64_t size = 0;
  int rc;
  {
    RequestScope scope(TimeoutOf(a->dir, kOpenClose));
    rc = quarry_file_get_size(a->file, &size);
  }
  if (rc < 0) return Map(rc);
  // Below 96 bytes there is no room for header and trailer, and the subtraction that finds the
  // trailer would wrap.
  if (static_cast<uint64_t>(size) < fmt::kHeaderSize + fmt::kTrailerSize) return AR_E_CORRUPT;
  std::string bytes;
  if ((rc = Pread(a, 0, fmt::kHeaderSize, bytes))) return rc;
  if ((rc = fmt::DecodeHeader(bytes, a->header))) return rc;
  uint64_t usize = static_cast<uint64_t>(size);
  if ((rc = Pread(a, usize - fmt::kTrailerSize, fmt::kTrailerSize, bytes))) return rc;
  fmt::Trailer t;
  if ((rc = fmt::DecodeTrailer(bytes, t))) return rc;
  // Index and trailer have to reach exactly to the end of the file: with 1000 bytes and an index
  // at 800, its length must be 168. The first test keeps the subtraction from wrapping.
  if (t.index_offset > usize || usize - t.index_offset != t.index_length + fmt::kTrailerSize) return AR_E_CORRUPT;
  if ((rc = Pread(a, t.index_offset, t.index_length, bytes))) return rc;
  if (fmt::Crc(bytes) != t.index_crc) return AR_E_INDEX_CORRUPT;
  // The index offset serves as the limit for the blocks, which must lie wholly before the index.
  if ((rc = fmt::DecodeIndex(bytes, t.index_offset, a->index))) return rc;
  a->commits = t.commit;
  a->end = usize;
  return 0;
}

int OpenForWrite(remote_archive* a) {
  a->header = fmt::Header{};
  if (getrandom(a->header.id, sizeof a->header.id, 0) != sizeof a->header.id) return AR_E_IO;
  a->header.level = a->level;
  a->header.dedup = a->dedup ? 1 : 0;
  a->header.created_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  a->index = fmt::Index{};
  a->end = 0;
  a->commits = 0;
  // Set from the start, so that even an archive without items gets its index and trailer when it
  // is closed with autocommit, and can be opened for reading.
  a->dirty = true;
  return Append(a, fmt::EncodeHeader(a->header));
}

// Does nothing without a file, so a failed open can call it whatever step it reached. The
// directory must still be attached, as the time-out comes from it.
void CloseFile(remote_archive* a) {
  if (!a->file) return;
  RequestScope scope(TimeoutOf(a->dir, kOpenClose));
  (void)quarry_file_close(a->file);  // the handle is gone either way
  a->file = nullptr;
}

// The last reference takes the handle off the archive's list, so that commits stop flushing it.
// This touches the archive, so handles and streams have to be closed before remote_archive_free.
void ItemUnref(archive_item* item) {
  if (--item->refs > 0) return;
  remote_archive* a = item->archive;
  a->items.erase(std::remove(a->items.begin(), a->items.end(), item), a->items.end());
  delete item;
}

// Commits first, while file and directory are still there, then lets go of both whatever the
// commit returned. A failed close therefore cannot be retried: the next call finds the archive
// closed and returns 0. A canceled archive is closed without a commit.
int CloseArchive(remote_archive* a, ar_error* error) {
  if (!a->open) return 0;
  int rc = 0;
  if (a->writing && a->autocommit && a->dirty && !a->canceled) rc = Commit(a);
  CloseFile(a);
  a->open = false;
  a->writing = false;
  if (a->dir) remote_dir_put(a->dir);
  a->dir = nullptr;
  SetError(error, rc, "remote_archive_close", a->path, a);
  return rc;
}

}  // namespace

extern "C" {

int ar_io_open_quarry_dir_cl(quarry_client* client, const char* path, ar_io_dir** out, int flags) {
  (void)flags;
  if (!client || !out || !quarry_dir_path_is_valid(client, path)) return AR_E_INVALID;
  auto* d = new ar_io_dir;
  d->client = quarry_client_get(client);
  d->path = path;
  *out = d;
  return 0;
}

void ar_io_quarry_set_dir_ops_timeout(ar_io_dir* dir, const uint32_t timeouts[6]) {
  if (dir && timeouts) memcpy(dir->timeouts, timeouts, sizeof dir->timeouts);
}

void remote_dir_put(ar_io_dir* dir) {
  if (!dir || dir->refs.fetch_sub(1) != 1) return;
  quarry_client_put(dir->client);
  delete dir;
}

remote_archive* remote_archive_alloc(pylon_process* process) {
  if (!process) return nullptr;
  auto* a = new remote_archive;
  a->proc = process;
  a->ctx = pylon_context_alloc();
  return a;
}

// An archive still open is closed here, which may commit it, but the result is lost. A writer that
// has to know it calls remote_archive_close first.
void remote_archive_free(remote_archive* a) {
  if (!a) return;
  if (a->open) InProcess(a->proc, a->ctx, [&] { return CloseArchive(a, nullptr); });
  pylon_context_put(a->ctx);
  delete a;
}

int remote_archive_set_compr_lvl(remote_archive* a, uint8_t level) {
  // Refused once open, because the level is already in the header that opening wrote.
  if (!a || a->open || level > 3) return AR_E_INVALID;
  a->level = level;
  return 0;
}

int remote_archive_set_dedup(remote_archive* a, int enabled) {
  if (!a || a->open) return AR_E_INVALID;
  a->dedup = enabled != 0;
  return 0;
}

int archive_set_autocommit(remote_archive* a, int enabled) {
  if (!a) return AR_E_INVALID;
  a->autocommit = enabled != 0;
  return 0;
}

int remote_archive_open(remote_archive* a, ar_io_dir* dir, const char* name, ar_io_mode_t mode, ar_error* error) {
  if (!a || !dir || a->open || !ValidName(name)) {
    SetError(error, AR_E_INVALID, "remote_archive_open", name ? name : "", a);
    return AR_E_INVALID;
  }
  if (mode != AR_IO_MODE_READ && mode != AR_IO_MODE_WRITE_CREATE) {
    SetError(error, AR_E_UNSUPPORTED, "remote_archive_open", name, a);
    return AR_E_UNSUPPORTED;
  }
  return InProcess(a->proc, a->ctx, [&] {
    int rc = Check(a);
    a->path = Join(dir->path, name);
    bool write = mode == AR_IO_MODE_WRITE_CREATE;
    if (rc == 0) {
      int flags = write ? QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC : QUARRY_O_RDONLY;
      RequestScope scope(TimeoutOf(dir, kOpenClose));
      rc = Map(quarry_file_open(dir->client, &a->file, a->path.c_str(), flags));
    }
    // Attached before the header or the index is handled, since those requests take their
    // time-outs from it. The reference is added only on success, so a failure just clears the
    // pointer.
    a->dir = dir;
    if (rc == 0) rc = write ? OpenForWrite(a) : OpenForRead(a);
    if (rc != 0) {
      // Both calls come before the directory is detached: the first needs its time-out, the second
      // its client's peer address.
      CloseFile(a);
      SetError(error, rc, "remote_archive_open", a->path, a);
      a->dir = nullptr;
      return rc;
    }
    dir->refs.fetch_add(1);
    a->open = true;
    a->writing = write;
    return 0;
  });
}

int remote_archive_close(remote_archive* a, ar_error* error) {
  if (!a) return AR_E_INVALID;
  return InProcess(a->proc, a->ctx, [&] { return CloseArchive(a, error); });
}

int remote_archive_delete(ar_io_dir* dir, const char* name, ar_error* error) {
  if (!dir || !ValidName(name)) {
    SetError(error, AR_E_INVALID, "remote_archive_delete", name ? name : "", nullptr);
    return AR_E_INVALID;
  }
  std::string path = Join(dir->path, name);
  // There is no archive here and so no context to install; remote_archive_cancel cannot reach this
  // call, and only the directory's time-out bounds it.
  int rc = InProcess(quarry_get_proc(dir->client), nullptr, [&] {
    RequestScope scope(TimeoutOf(dir, kOpenClose));
    return Map(quarry_file_delete(dir->client, path.c_str()));
  });
  SetError(error, rc, "remote_archive_delete", path, nullptr);
  return rc;
}

int remote_archive_set_meta(remote_archive* a, int key, const char* value) {
  if (!a || !a->writing || !value || key < 0) return AR_E_INVALID;
  // Changes memory only; the next commit writes it. Setting a key again replaces its value.
  a->index.meta[static_cast<uint32_t>(key)] = value;
  a->dirty = true;
  return 0;
}

int remote_archive_slice_create(remote_archive* a, int kind) {
  if (!a || !a->writing || kind < 0) return AR_E_INVALID;
  // One slice at a time may be unfinished. New ones go at the end, so looking at the last is
  // enough.
  if (!a->index.slices.empty() && !a->index.slices.back().second) return AR_E_INVALID;
  a->index.slices.emplace_back(static_cast<uint32_t>(kind), false);
  a->dirty = true;
  return 0;
}

int remote_archive_slice_finish(remote_archive* a) {
  if (!a || !a->writing || a->index.slices.empty() || a->index.slices.back().second) return AR_E_INVALID;
  a->index.slices.back().second = true;
  a->dirty = true;
  return 0;
}

// Works whatever the autocommit setting, and leaves the archive open for more. Blocks written
// afterwards need another commit before a reader can find them.
int remote_archive_commit(remote_archive* a) {
  if (!a || !a->writing) return AR_E_INVALID;
  return InProcess(a->proc, a->ctx, [&] {
    if (int rc = Check(a)) return rc;
    return Commit(a);
  });
}

// The name is taken by its length and needs no terminating zero. A name already in the archive is
// refused, so a lookup cannot be ambiguous.
int remote_archive_item_add(remote_archive* a, const char* name, size_t length, uint32_t flags, archive_item** out) {
  (void)flags;
  if (!a || !a->writing || !name || !out || length == 0 || length > fmt::kMaxItemName) return AR_E_INVALID;
  std::string n(name, length);
  for (const auto& it : a->index.items)
    if (it.name == n) return AR_E_INVALID;
  fmt::Item it;
  it.name = std::move(n);
  a->index.items.push_back(std::move(it));
  auto* item = new archive_item;
  item->archive = a;
  item->index = a->index.items.size() - 1;
  a->items.push_back(item);
  a->dirty = true;
  *out = item;
  return 0;
}

// Returns 1, not 0, when the item is found. Each success makes a new handle that the caller has to
// close.
int remote_archive_item_query(remote_archive* a, const char* name, size_t length, uint32_t flags, archive_item** out) {
  (void)flags;
  if (!a || !a->open || !name || !out) return AR_E_INVALID;
  std::string_view n(name, length);
  for (size_t i = 0; i < a->index.items.size(); ++i) {
    if (a->index.items[i].name != n) continue;
    auto* item = new archive_item;
    item->archive = a;
    item->index = i;
    a->items.push_back(item);
    *out = item;
    return 1;
  }
  return AR_E_ITEM_NOT_FOUND;
}

int remote_archive_item_get_write_stream(archive_item* item, int flags, archive_stream** out) {
  (void)flags;
  // A handle has at most one write stream at a time, and a completed item gets no new one.
  if (!item || !out || !item->archive->writing || item->writer || item->archive->index.items[item->index].complete)
    return AR_E_INVALID;
  auto* s = new archive_stream;
  s->item = item;
  s->write = true;
  item->writer = s;
  ++item->refs;
  *out = s;
  return 0;
}

int archive_stream_write(archive_stream* s, uint64_t offset, const void* data, uint32_t length, int flags) {
  (void)flags;
  if (!s || !s->write || (!data && length)) return AR_E_INVALID;
  archive_item* item = s->item;
  remote_archive* a = item->archive;
  return InProcess(a->proc, a->ctx, [&]() -> int {
    if (int rc = Check(a)) return rc;
    // The offset has to equal the data in blocks plus the data buffered: with 1048576 bytes in
    // blocks and 500 pending, the next write must start at 1049076.
    const fmt::Item& it = a->index.items[item->index];
    if (offset != it.size + item->pending.size()) return AR_E_INVALID;  // streams grow at their end
    item->pending.append(static_cast<const char*>(data), length);
    size_t used = 0;
    // Full blocks are emitted from the front and erased together afterwards: of 2.5 MiB, two
    // blocks go out and half a MiB stays. After a failure only the blocks written leave the
    // buffer, so the offset expected of the next write does not change.
    while (item->pending.size() - used >= fmt::kBlockSize) {
      if (int rc = EmitBlock(item, std::string_view(item->pending).substr(used, fmt::kBlockSize))) {
        item->pending.erase(0, used);
        return rc;
      }
      used += fmt::kBlockSize;
    }
    item->pending.erase(0, used);
    return 0;
  });
}

// The stream is freed even when its last flush fails, so it must not be used again whatever is
// returned. The writer field is cleared before ItemUnref, which may delete the item.
int remote_archive_stream_close(archive_stream* s) {
  if (!s) return AR_E_INVALID;
  archive_item* item = s->item;
  remote_archive* a = item->archive;
  int rc = 0;
  if (s->write) {
    rc = InProcess(a->proc, a->ctx, [&] {
      if (int c = Check(a)) return c;
      return Flush(item);
    });
    item->writer = nullptr;
  }
  delete s;
  ItemUnref(item);
  return rc;
}

int remote_archive_item_complete(archive_item* item) {
  if (!item || !item->archive->writing) return AR_E_INVALID;
  remote_archive* a = item->archive;
  return InProcess(a->proc, a->ctx, [&] {
    if (int rc = Check(a)) return rc;
    // Comes before the flag is set, so that an item marked complete has its buffered data in
    // blocks.
    if (int rc = Flush(item)) return rc;
    a->index.items[item->index].complete = true;
    a->dirty = true;
    return 0;
  });
}

// Gives up the handle's own reference only; streams still open keep the item alive until they are
// closed.
int remote_archive_item_close(archive_item* item) {
  if (!item || item->closed) return AR_E_INVALID;
  item->closed = true;
  ItemUnref(item);
  return 0;
}

int archive_item_close(archive_item* item) { return remote_archive_item_close(item); }

// The result points into the handle: the next call overwrites it, and it goes away with the
// handle. Its size includes buffered data, while blocks and stored_bytes count only what has been
// emitted, without the block headers. One deflated block is enough to set compressed.
const ar_stream_info* remote_archive_item_get_stream_info(archive_item* item, int flags) {
  (void)flags;
  if (!item) return nullptr;
  const fmt::Item& it = item->archive->index.items[item->index];
  item->info = ar_stream_info{};
  item->info.blocks = it.blocks.size();
  for (const auto& b : it.blocks) {
    item->info.stored_bytes += b.stored;
    if (b.method == fmt::kMethodDeflate) item->info.compressed = 1;
  }
  item->info.size = it.size + item->pending.size();
  return &item->info;
}

int archive_item_get_read_stream(archive_item* item, int flags, archive_stream** out) {
  (void)flags;
  if (!item || !out || !item->archive->open || item->archive->writing) return AR_E_INVALID;
  if (int rc = Check(item->archive)) return rc;
  auto* s = new archive_stream;
  s->item = item;
  ++item->refs;
  *out = s;
  return 0;
}

// Returns the bytes copied: fewer than length where the stream ends, and 0 at or past its end. A
// failure in a later block returns its code alone, although earlier blocks have already been
// copied into the buffer.
int archive_stream_read_simple(archive_stream* s, uint64_t offset, void* buffer, uint32_t length) {
  if (!s || s->write || (!buffer && length)) return AR_E_INVALID;
  archive_item* item = s->item;
  remote_archive* a = item->archive;
  return InProcess(a->proc, a->ctx, [&]() -> int {
    if (int rc = Check(a)) return rc;
    const fmt::Item& it = a->index.items[item->index];
    // The count is returned as an int, so it must fit one.
    if (length > INT32_MAX) length = INT32_MAX;
    uint32_t done = 0;
    while (done < length && offset + done < it.size) {
      uint64_t pos = offset + done;
      // Finds the first block that starts after pos and steps back one. With blocks at 0, 1048576
      // and 2097152, position 1500000 finds the third and so reads block 1. The step back is
      // always possible, because the index check makes the first block start at 0.
      auto next = std::upper_bound(it.blocks.begin(), it.blocks.end(), pos,
                                   [](uint64_t p, const fmt::Block& b) { return p < b.stream_offset; });
      size_t bi = static_cast<size_t>(next - it.blocks.begin()) - 1;
      const fmt::Block& b = it.blocks[bi];
      if (s->cached != bi) {
        // Forgets the old block before loading, so that a failure below cannot leave half-filled
        // data to be served by the next read.
        s->cached = SIZE_MAX;
        std::string bytes;
        if (int rc = Pread(a, b.file_offset, fmt::kBlockHeaderSize + b.stored, bytes)) return rc;
        // Block and index must agree, and the data must match its CRC.
        uint32_t owner;
        fmt::Block h;
        if (fmt::DecodeBlockHeader(std::string_view(bytes).substr(0, fmt::kBlockHeaderSize), owner, h) ||
            owner != item->index || h.stored != b.stored || h.raw != b.raw || h.method != b.method || h.crc != b.crc)
          return AR_E_CORRUPT;
        if (b.method == fmt::kMethodDeflate) {
          s->data.resize(b.raw);
          // uncompress takes n as the room available and sets it to the bytes produced, so data
          // that inflates to less than the index says is refused as well.
          uLongf n = b.raw;
          if (uncompress(reinterpret_cast<Bytef*>(s->data.data()), &n,
                         reinterpret_cast<const Bytef*>(bytes.data() + fmt::kBlockHeaderSize), b.stored) != Z_OK ||
              n != b.raw)
            return AR_E_CORRUPT;
        } else {
          s->data.assign(bytes, fmt::kBlockHeaderSize, b.stored);
        }
        if (fmt::Crc(s->data) != b.crc) return AR_E_CORRUPT;
        s->cached = bi;
      }
      uint64_t in_block = pos - b.stream_offset;
      // Stops at the block's end and leaves the rest to the next round: 1000 bytes from 1048000
      // are 576 from block 0 and 424 from block 1.
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, b.raw - in_block));
      memcpy(static_cast<char*>(buffer) + done, s->data.data() + in_block, n);
      done += n;
    }
    return static_cast<int>(done);
  });
}

int archive_stream_close(archive_stream* s) {
  if (!s) return AR_E_INVALID;
  if (s->write) return remote_archive_stream_close(s);
  archive_item* item = s->item;
  delete s;
  ItemUnref(item);
  return 0;
}

pylon_process* archive_get_proc(remote_archive* a) { return a ? a->proc : nullptr; }

int remote_archive_cancel(remote_archive* a) {
  if (!a) return AR_E_INVALID;
  // The flag stops later calls at Check, while the context reaches a request already waiting.
  // Nothing clears the flag, so the archive takes no further reads, stream writes or commits, but
  // it can still be closed.
  a->canceled = true;
  pylon_context_cancel(a->ctx);
  return 0;
}

const char* ar_strerror(int code) {
  // The same border as in Map: codes above -4096 belong to the storage layer, which supplies their
  // text.
  if (code > -4096) return pylon_strerror(-code);
  switch (code) {
    case AR_E_NOT_FOUND:
      return "Archive not found";
    case AR_E_ACCESS:
      return "Access to the archive denied";
    case AR_E_CORRUPT:
      return "The archive is corrupted";
    case AR_E_UNSUPPORTED:
      return "Operation not supported by the archive";
    case AR_E_IO:
      return "Archive input/output error";
    case AR_E_DISK_FULL:
      return "No space left for the archive";
    case AR_E_READONLY:
      return "The archive is read-only";
    case AR_E_LOCKED:
      return "The archive is locked";
    case AR_E_NOMEM:
      return "Out of memory";
    case AR_E_CANCELED:
      return "Archive operation canceled";
    case AR_E_NET_TIMEOUT:
      return "Network timeout";
    case AR_E_NET:
      return "Network disconnected";
    case AR_E_NEWER_VERSION:
      return "The archive was made by a newer version";
    case AR_E_ITEM_NOT_FOUND:
      return "Archive item not found";
    case AR_E_INDEX_CORRUPT:
      return "The archive index is corrupted";
    case AR_E_INVALID:
      return "Invalid use of the archive";
    default:
      return "Unknown archive error";
  }
}

// Counts a missing archive and denied access as input/output failures along with network and disk
// errors. Locked, read-only, canceled and corrupt archives give 0.
int ar_error_is_io(int code) {
  switch (code) {
    case AR_E_IO:
    case AR_E_NET:
    case AR_E_NET_TIMEOUT:
    case AR_E_DISK_FULL:
    case AR_E_ACCESS:
    case AR_E_NOT_FOUND:
      return 1;
    default:
      return 0;
  }
}

// Writes two lower-case digits for each byte, high half first, and a closing zero, 33 characters
// in all: 0xA7 becomes "a7".
int ar_uuid_to_str(char buffer[33], const uint8_t id[16]) {
  if (!buffer || !id) return AR_E_INVALID;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    buffer[2 * i] = hex[id[i] >> 4];
    buffer[2 * i + 1] = hex[id[i] & 15];
  }
  buffer[32] = '\0';
  return 0;
}

}  // extern "C"
