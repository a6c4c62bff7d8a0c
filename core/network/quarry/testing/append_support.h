/*
 * Gives append tests a reproducible byte stream and the means to compare it with what reached
 * storage. StreamSha hashes the expected stream and FileSha a file on disk, both in pieces of 1
 * MiB through Sha256, so their memory use does not grow with the length. OpenForAppend opens the
 * file on the storage process, and ResidentBytes reads the memory figure that a test can bound.
 */
#pragma once
// Helpers of the append-file tests: opening storage files for appending, deterministic data
// produced piece by piece (so a test of memory bounds holds none of it), SHA-256 and the
// process's resident memory.

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "core/network/quarry/append_file.h"
#include "core/network/quarry/testing/quarry_test_support.h"

namespace QuarryTesting {

inline quarry_file* OpenForAppend(StorageAccount& account, const std::string& path, int flags) {
  quarry_file* file = nullptr;
  // The open runs on a coroutine of the fixture's process; a nonzero result becomes a null file.
  int rc = testpeers::storage::InCoroutine(
      account.storage.proc, [&] { return quarry_file_open(account.client, &file, path.c_str(), flags); });
  return rc == 0 ? file : nullptr;
}

// Byte i of the stream is a function of i alone.
inline void StreamBytes(uint64_t from, unsigned char* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The product wraps modulo 2^64 and its top byte is taken: position 0 gives 0x00, 1 gives
    // 0x9E, 2 gives 0x3C.
    uint64_t x = (from + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<unsigned char>(x >> 56);
  }
}

inline std::string StreamText(uint64_t from, size_t count) {
  std::string out(count, '\0');
  StreamBytes(from, reinterpret_cast<unsigned char*>(out.data()), count);
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  // Finishes the digest, so call it once, after the last Add.
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      const unsigned char c = digest[i];
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

inline std::string StreamSha(uint64_t count) {
  Sha256 sha;
  std::string chunk(1 << 20, '\0');
  for (uint64_t at = 0; at < count; at += chunk.size()) {
    // The last piece may be short: 1500000 bytes are hashed as 1048576 and then 451424.
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), count - at));
    StreamBytes(at, reinterpret_cast<unsigned char*>(chunk.data()), n);
    sha.Add(chunk.data(), n);
  }
  return sha.Hex();
}

inline std::string FileSha(const std::string& path, uint64_t* size = nullptr) {
  std::ifstream in(path, std::ios::binary);
  Sha256 sha;
  std::string chunk(1 << 20, '\0');
  uint64_t total = 0;
  // The read that meets the end fails but still reports its tail through gcount. A file that
  // cannot be opened skips the loop and gives size 0 and the hash of no data.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    sha.Add(chunk.data(), static_cast<size_t>(in.gcount()));
    total += static_cast<uint64_t>(in.gcount());
  }
  if (size) *size = total;
  return sha.Hex();
}

// VmRSS of this process in bytes.
inline long long ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      // The kernel gives the figure in kB.
      return value * 1024;
    }
    // Drops the rest of the line, so the next word read is a key again.
    std::getline(in, key);
  }
  return -1;
}

}  // namespace QuarryTesting
