// The archive library's flat interface. An archive is one append-only file on the storage: a
// header, then blocks of item data (each deflated or stored raw, with a CRC of its data), then
// at every commit an index of the items and their blocks and a trailer that points at it. A
// reader uses the last trailer, so an archive grows by commits and an unfinished write after the
// last commit is simply not seen.
//
// Calls marked (c) run on a coroutine of archive_get_proc(archive); the others on any thread
// (they move into the archive's process themselves). remote_archive_cancel may be called from
// any thread: every call in progress on the archive returns AR_E_CANCELED at its next wait, and
// so does every later call. Results: 0 on success, negative codes on failure (pylon codes from
// -1 to -4095, archive codes below).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "standin/pylon_io/pylon_io.h"
#include "standin/quarry_client/quarry_client.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AR_E_NOT_FOUND = -5001,
  AR_E_ACCESS = -5002,
  AR_E_CORRUPT = -5003,
  AR_E_UNSUPPORTED = -5004,
  AR_E_IO = -5005,
  AR_E_DISK_FULL = -5006,
  AR_E_READONLY = -5007,
  AR_E_LOCKED = -5008,
  AR_E_NOMEM = -5009,
  AR_E_CANCELED = -5012,
  AR_E_NET_TIMEOUT = -5016,
  AR_E_NET = -5017,
  AR_E_NEWER_VERSION = -5020,
  AR_E_ITEM_NOT_FOUND = -5022,
  AR_E_INDEX_CORRUPT = -5023,
  AR_E_INVALID = -5099,
};

// Kinds of ar_error records.
enum {
  AR_ERROR_KIND_MESSAGE = -1,
  AR_ERROR_KIND_WINDOWS = 1,
  AR_ERROR_KIND_POSIX = 2,
  AR_ERROR_KIND_FLAT = 3,
  AR_ERROR_KIND_ARCHIVE = 4,
  AR_ERROR_KIND_ARCHIVE_IO = 5,
  AR_ERROR_KIND_MESSAGE_CODE = 6,
  AR_ERROR_KIND_CONNECTION = 7,
};

// Filled by the calls that take one, when its code is still 0 (the first failure wins). The
// texts and data belong to the library and stay valid until the next failure on the same thread.
typedef struct ar_error {
  int32_t code;
  int32_t kind;
  const char* message;
  const char* path;
  const char* function;
  const void* data;  // kind 7: an ar_connection_record
  uint32_t size;
} ar_error;

typedef struct ar_connection_record {
  uint64_t reserved;
  pylon_netaddr address;  // byte 8
  uint8_t session[16];    // byte 32: the archive's identifier
} ar_connection_record;

// The stream information record of an item.
typedef struct ar_stream_info {
  uint64_t blocks;
  uint64_t stored_bytes;
  uint64_t compressed;  // 1 when some block is deflated
  uint64_t reserved;
  uint64_t size;  // byte 32: bytes in the item's stream
} ar_stream_info;

typedef uint32_t ar_io_mode_t;
enum { AR_IO_MODE_READ = 2, AR_IO_MODE_WRITE_CREATE = 0x100 };
enum { AR_META_TYPE = 0 };
#define AR_ITEM_QUERY_ANY 0xFFFFFFFFu

typedef struct ar_io_dir ar_io_dir;
typedef struct remote_archive remote_archive;
typedef struct archive_item archive_item;
typedef struct archive_stream archive_stream;

// On a coroutine of the client's process. The directory holds its own client reference.
int ar_io_open_quarry_dir_cl(quarry_client* client, const char* path, ar_io_dir** out, int flags);
// Six millisecond values (0: none): open/close, read, write, and three more kept as given.
void ar_io_quarry_set_dir_ops_timeout(ar_io_dir* dir, const uint32_t timeouts[6]);
void remote_dir_put(ar_io_dir* dir);

remote_archive* remote_archive_alloc(pylon_process* process);
void remote_archive_free(remote_archive* archive);
// 0 stores raw; 1 to 3 deflate faster to smaller. Before a writing open.
int remote_archive_set_compr_lvl(remote_archive* archive, uint8_t level);
int remote_archive_set_dedup(remote_archive* archive, int enabled);
// On by default: closing a written archive commits it.
int archive_set_autocommit(remote_archive* archive, int enabled);
int remote_archive_open(remote_archive* archive, ar_io_dir* dir, const char* name, ar_io_mode_t mode, ar_error* error);
int remote_archive_close(remote_archive* archive, ar_error* error);
int remote_archive_delete(ar_io_dir* dir, const char* name, ar_error* error);
int remote_archive_set_meta(remote_archive* archive, int key, const char* value);
int remote_archive_slice_create(remote_archive* archive, int kind);
int remote_archive_slice_finish(remote_archive* archive);
int remote_archive_commit(remote_archive* archive);
int remote_archive_item_add(remote_archive* archive, const char* name, size_t length, uint32_t flags,
                            archive_item** out);
// 1 with the item, else 0 or a negative code.
int remote_archive_item_query(remote_archive* archive, const char* name, size_t length, uint32_t flags,
                              archive_item** out);
int remote_archive_item_get_write_stream(archive_item* item, int flags, archive_stream** out);
int remote_archive_stream_close(archive_stream* stream);
int remote_archive_item_complete(archive_item* item);
int remote_archive_item_close(archive_item* item);
// The item's record, owned by the item; null for an item of another archive state.
const ar_stream_info* remote_archive_item_get_stream_info(archive_item* item, int flags);

// (c) Writes go at the end of the stream only (offset = bytes written so far).
int archive_stream_write(archive_stream* stream, uint64_t offset, const void* data, uint32_t length, int flags);
// (c) Each read stream has its own block cache; several may read one item at once.
int archive_item_get_read_stream(archive_item* item, int flags, archive_stream** out);
// (c) Bytes read, fewer at the end of the stream.
int archive_stream_read_simple(archive_stream* stream, uint64_t offset, void* buffer, uint32_t length);
int archive_stream_close(archive_stream* stream);  // (c)
int archive_item_close(archive_item* item);        // (c)
pylon_process* archive_get_proc(remote_archive* archive);
int remote_archive_cancel(remote_archive* archive);

const char* ar_strerror(int code);
int ar_error_is_io(int code);
// 32 lower-case hexadecimal digits and a NUL.
int ar_uuid_to_str(char buffer[33], const uint8_t id[16]);

#ifdef __cplusplus
}
#endif
