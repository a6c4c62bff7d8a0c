// Uploads and downloads one file through the storage client stand-in against a running
// storage server, timing each direction, the way the storage client uses it: the file goes in
// pieces, each written (or read) by a coroutine of its own with up to IN_FLIGHT of them at once
// over the connection pool, and the upload ends with a sync. Prints "upload_mbps X" and
// "download_mbps Y" (decimal megabytes per second) and fails when the bytes read differ.
//   bench_storage_loopback ADDRESS CA_PEM CLIENT_PEM MIB [PIECE_BYTES [IN_FLIGHT]]
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "standin/pylon_io/pylon_io.h"
#include "standin/quarry_client/quarry_client.h"

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool LoadAuth(quarry_client* c, const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char *xd = nullptr, *kd = nullptr;
  int xn = x ? i2d_X509(x, &xd) : -1, kn = k ? i2d_PrivateKey(k, &kd) : -1;
  bool ok = xn > 0 && kn > 0 && quarry_client_load_auth_from_der_blobs(c, xd, xn, kd, kn, 0) == 0;
  OPENSSL_free(xd);
  OPENSSL_free(kd);
  X509_free(x);
  EVP_PKEY_free(k);
  return ok;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Moves the pieces of [0, size) with `workers` coroutines, each taking the next piece.
struct Transfer {
  quarry_file* file;
  std::string* data;
  size_t size, piece, next = 0;
  bool write;
  int rc = 0;
  pylon_co_waitgroup group{};
};

void Worker(void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  while (t->rc >= 0 && t->next < t->size) {
    size_t off = t->next;  // taken under the baton: no other coroutine runs until we wait
    size_t n = std::min(t->piece, t->size - off);
    t->next += n;
    int rc;
    if (t->write) {
      quarry_iovec v{t->data->data() + off, n};
      rc = quarry_file_pwrite(t->file, static_cast<int64_t>(off), &v, 1);
    } else {
      rc = quarry_file_pread(t->file, static_cast<int64_t>(off), static_cast<uint32_t>(n), &(*t->data)[off]);
    }
    if (rc != static_cast<int>(n)) t->rc = rc < 0 ? rc : -PYLON_EIO;
  }
  pylon_co_waitgroup_add(&t->group, -1);
}

int Run(Transfer& t, int workers) {
  pylon_co_waitgroup_add(&t.group, workers);
  for (int i = 0; i < workers; ++i) pylon_co_create(nullptr, Worker, &t);
  (void)pylon_co_waitgroup_wait_timeout(&t.group, 0);
  return t.rc;
}

int Fail(const char* what, int rc) {
  fprintf(stderr, "bench_storage_loopback: %s: %d (%s)\n", what, rc, pylon_strerror(-rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: bench_storage_loopback ADDRESS CA_PEM CLIENT_PEM MIB [PIECE_BYTES]\n");
    return 2;
  }
  const size_t size = static_cast<size_t>(atol(argv[4])) << 20;
  const size_t piece = argc > 5 ? static_cast<size_t>(atol(argv[5])) : 4u << 20;
  const int in_flight = argc > 6 ? atoi(argv[6]) : 4;
  std::string data(size, '\0');
  std::mt19937_64 g(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = g();
    memcpy(&data[i], &v, 8);
  }
  std::string ca = Slurp(argv[2]), client_pem = Slurp(argv[3]);
  pylon_process* proc = pylon_process_alloc("bench");
  if (pylon_move_to_coroutine(proc) != 0) return 1;
  quarry_client* c = quarry_client_alloc();
  if (quarry_client_set_host(c, argv[1]) != 0 ||
      quarry_client_add_trusted_certs_from_buffer(c, 1, ca.data(), ca.size()) != 0 || !LoadAuth(c, client_pem)) {
    fprintf(stderr, "bench_storage_loopback: client set-up failed\n");
    return 1;
  }
  quarry_file* f = nullptr;
  int rc;
  auto t0 = std::chrono::steady_clock::now();
  if ((rc = quarry_file_open(c, &f, "/bench.dat", QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC)))
    return Fail("open", rc);
  Transfer up_t{f, &data, size, piece, 0, true};
  if ((rc = Run(up_t, in_flight)) < 0) return Fail("pwrite", rc);
  if ((rc = quarry_file_sync(f, 0))) return Fail("sync", rc);
  double up = Seconds(t0);
  (void)quarry_file_close(f);

  std::string back(size, '\0');
  t0 = std::chrono::steady_clock::now();
  if ((rc = quarry_file_open(c, &f, "/bench.dat", QUARRY_O_RDONLY))) return Fail("open", rc);
  Transfer down_t{f, &back, size, piece, 0, false};
  if ((rc = Run(down_t, in_flight)) < 0) return Fail("pread", rc);
  double down = Seconds(t0);
  (void)quarry_file_close(f);
  (void)quarry_file_delete(c, "/bench.dat");
  quarry_client_put(c);
  pylon_move_from_coroutine();
  if (back != data) {
    fprintf(stderr, "bench_storage_loopback: the bytes read differ from those written\n");
    return 1;
  }
  printf("upload_mbps %.1f\ndownload_mbps %.1f\n", size / 1e6 / up, size / 1e6 / down);
  return 0;
}
