// The storage client's flat interface. Every call but the setters, the getters of handles and
// quarry_dir_path_is_valid runs on a coroutine of the client's process (the process whose
// coroutine called quarry_client_alloc) and is bounded by that coroutine's current context:
// a request still unanswered when the deadline passes returns -PYLON_ETIMEDOUT, one whose
// context is cancelled -PYLON_ECANCELED, and the connection it used is closed.
//
// The client talks TLS 1.2 or later to the storage server and authenticates with the client
// certificate loaded by quarry_client_load_auth_from_der_blobs. The server's certificate is
// always verified, chain and host name, against the certificates added with the
// quarry_client_add_* calls and the default trust (SSL_CERT_FILE when set, else the system's).
// Results: 0 or positive on success, negative pylon codes on failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "standin/pylon_io/pylon_io.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quarry_client quarry_client;
typedef struct quarry_file quarry_file;

// The port used for a host given without one. QUARRY_DEFAULT_PORT in the environment replaces
// it, so that a test or sandbox server on another port serves callers that pass the host alone.
#define QUARRY_DEFAULT_PORT 44445

// Open flags.
enum {
  QUARRY_O_RDONLY = 0,
  QUARRY_O_WRONLY = 1,
  QUARRY_O_RDWR = 2,
  QUARRY_O_CREAT = 0x200,
  QUARRY_O_TRUNC = 0x400,
  QUARRY_O_EXCL = 0x800,
};

// Feature bits of the server, as quarry_client_get_features reports them.
enum { QUARRY_FEATURE_BUFFERED_APPEND = 1 };

// Why the renewal callback is called.
enum {
  QUARRY_RENEW_NO_CERT = 8,    // no certificate loaded yet
  QUARRY_RENEW_REVOKED = 401,  // the server said the certificate is revoked
  QUARRY_RENEW_EXPIRED = 402,
  QUARRY_RENEW_UNKNOWN_CA = 403,
  QUARRY_RENEW_REJECTED = 404,
};

typedef struct quarry_iovec {
  const void* base;
  size_t len;
} quarry_iovec;

typedef struct quarry_hole {
  uint64_t offset;
  uint64_t length;
} quarry_hole;

// Entry attributes, 32 bytes.
typedef struct quarry_attr {
  uint8_t kind;  // 1 directory, else file
  uint8_t pad0[3];
  uint8_t flags;  // bit 0: a regular file
  uint8_t pad1[3];
  uint64_t mtime_ns;  // since 1970-01-01 UTC
  uint64_t size;
  uint64_t size_on_disk;
} quarry_attr;

// A listing cursor: the current entry's name and attributes; the rest is the library's.
typedef struct quarry_dirlist_iter {
  quarry_client* client;
  const char* name;
  quarry_attr attr;
} quarry_dirlist_iter;

typedef struct quarry_space_usage {
  uint64_t capacity;
  uint64_t reserved;
  uint64_t used;
} quarry_space_usage;

typedef struct quarry_proxy_auth {
  const char* user;
  const char* password;
} quarry_proxy_auth;

// The statistics record (88 bytes).
typedef struct quarry_stats {
  uint64_t requests;
  uint64_t failed_requests;
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t connects;
  uint64_t connect_failures;
  uint64_t retries;
  uint64_t timeouts;
  uint64_t cancels;
  uint64_t renewals;
  uint64_t pool_waits;
} quarry_stats;

typedef int (*quarry_renew_auth_fn)(quarry_client* client, void* storage, int reason);
typedef void (*quarry_release_fn)(void* storage);

quarry_client* quarry_client_alloc(void);
quarry_client* quarry_client_get(quarry_client* client);
void quarry_client_put(quarry_client* client);
pylon_process* quarry_get_proc(quarry_client* client);

int quarry_client_set_host(quarry_client* client, const char* address);
int quarry_client_set_edge_host(quarry_client* client, const char* address);
int quarry_client_set_ident(quarry_client* client, const char* product, int major, int minor, int build);
int quarry_client_set_max_connections(quarry_client* client, unsigned count);
int quarry_client_set_http_proxy(quarry_client* client, const char* address, const quarry_proxy_auth* auth);
// Kept for the callers that set it; the host name is checked in either case.
int quarry_client_set_server_cert_verify_host(quarry_client* client, int verify);
// `first` 1 starts a new set of that kind, 0 adds to it.
int quarry_client_add_trusted_certs_from_pem_file(quarry_client* client, int first, const char* path);
int quarry_client_add_trusted_certs_from_buffer(quarry_client* client, int first, const void* pem, size_t size);
int quarry_client_add_crls_from_pem_file(quarry_client* client, int first, const char* path);
int quarry_client_load_auth_from_der_blobs(quarry_client* client, const void* cert, size_t cert_size, const void* key,
                                           size_t key_size, int key_type);
// The library owns `storage` from here and hands it to `release` once, when the client goes.
int quarry_client_set_renew_auth_fn(quarry_client* client, quarry_renew_auth_fn renew, quarry_release_fn release,
                                    void* storage, uintptr_t value);
int quarry_client_get_stats(quarry_client* client, void* record, size_t size);
// TCP_INFO of a pooled connection: bytes written (0 without one).
int quarry_client_get_tcp_info(quarry_client* client, int which, void* buffer, size_t capacity);
int quarry_client_operation_begin(quarry_client* client, int op);
int quarry_client_operation_succeeded(quarry_client* client);
int quarry_sysinfo(quarry_client* client, const char* json);
// Connects when needed; 0 when the server cannot be reached.
uint32_t quarry_client_get_features(quarry_client* client);
// The address of the server as the last connection reached it; -PYLON_ENOENT before any.
int quarry_client_get_peer_address(quarry_client* client, pylon_netaddr* out);

int quarry_file_open(quarry_client* client, quarry_file** out, const char* path, int flags);
// 0 none, 1 shared with readers, 2 exclusive.
int quarry_file_change_lock_level(quarry_file* file, int level);
int quarry_file_close(quarry_file* file);
// At most 4 MiB; bytes read (fewer at the end of the file).
int quarry_file_pread(quarry_file* file, int64_t offset, uint32_t length, void* buffer);
// Writes at the end of the file only (offset = its size); bytes written.
int quarry_file_pwrite(quarry_file* file, int64_t offset, const quarry_iovec* pieces, int count);
int quarry_file_sync(quarry_file* file, int flags);
int quarry_file_get_size(quarry_file* file, int64_t* size);
int quarry_file_punch_holes(quarry_file* file, unsigned count, const quarry_hole* holes);
// Returns the file to its durable size; writes sent before are refused from then on.
int quarry_file_confirm_rollback(quarry_file* file);
const char* quarry_file_get_path(quarry_file* file);
pylon_process* quarry_file_get_proc(quarry_file* file);
quarry_client* quarry_file_get_client(quarry_file* file);

int quarry_file_get_info_path(quarry_client* client, const char* path, quarry_attr* out);
int quarry_file_delete(quarry_client* client, const char* path);
int quarry_file_rename(quarry_client* client, const char* from, const char* to);
int quarry_get_space_usage(quarry_client* client, quarry_space_usage* out);
// 1 when the path may name a storage directory, else 0; no request.
int quarry_dir_path_is_valid(quarry_client* client, const char* path);

// 0: empty (the cursor is still returned and released); 1: on the first entry.
int quarry_dirlist_start(quarry_client* client, const char* path, int flags, quarry_dirlist_iter** out);
// 1 on the next entry, 0 at the end.
int quarry_dirlist_next(quarry_dirlist_iter* iter);
void quarry_dirlist_release(quarry_dirlist_iter* iter);

#ifdef __cplusplus
}
#endif
