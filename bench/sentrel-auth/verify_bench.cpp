// The token check without HTTP: one verification of a cached-key RS256 token, the work every
// authenticated request adds, to set beside a bare RSA-2048 verification.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "sentrel/idp_token/idp_token.h"
#include "testpeers/pki/pki.h"

namespace {

using nlohmann::json;

struct Loader : sentrel::idp_token::JwksLoader {
  std::vector<json> keys;
  sentrel::Result<std::vector<json>> GetJwks() override { return keys; }
};

const testpeers::pki::Key& TheKey() {
  static testpeers::pki::Key k = testpeers::pki::Key::Rsa(2048);
  return k;
}

std::string TheToken() {
  json claims = {{"iss", "idp"},
                 {"exp", 4102444800},
                 {"sub", "ui"},
                 {"scope", {{{"tid", "t"}, {"rn", "monitoring"}, {"rp", "/"}, {"role", "viewer"}}}}};
  return testpeers::pki::SignJwt(json{{"alg", "RS256"}, {"kid", "k1"}}.dump(), claims.dump(), "RS256", &TheKey());
}

void BM_VerifyToken(benchmark::State& st) {
  auto loader = std::make_shared<Loader>();
  loader->keys = {json{{"kty", "RSA"}, {"kid", "k1"}, {"n", TheKey().JwkN()}, {"e", TheKey().JwkE()}}};
  auto parser = *sentrel::idp_token::NewParser({});
  parser->SetTrustedIssuer("idp", loader);
  std::string token = TheToken();
  for (auto _ : st) benchmark::DoNotOptimize(parser->Parse(token));
}
BENCHMARK(BM_VerifyToken);

void BM_RsaVerifyOnly(benchmark::State& st) {
  std::string token = TheToken();
  auto dot = token.rfind('.');
  std::string input = token.substr(0, dot);
  std::string sig = TheKey().Sign(input);
  for (auto _ : st) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, TheKey().get());
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                              reinterpret_cast<const unsigned char*>(input.data()), input.size()));
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_RsaVerifyOnly);

void BM_RsaVerifyCopy(benchmark::State& st) {
  std::string token = TheToken();
  auto dot = token.rfind('.');
  std::string input = token.substr(0, dot);
  std::string sig = TheKey().Sign(input);
  EVP_MD_CTX* proto = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(proto, nullptr, EVP_sha256(), nullptr, TheKey().get());
  for (auto _ : st) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(ctx, proto);
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                              reinterpret_cast<const unsigned char*>(input.data()), input.size()));
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_RsaVerifyCopy);

// What `openssl speed` times per verification: one context set up once, then the RSA check
// of a digest computed beforehand.
void BM_RsaVerifyPrepared(benchmark::State& st) {
  std::string token = TheToken();
  auto dot = token.rfind('.');
  std::string input = token.substr(0, dot);
  std::string sig = TheKey().Sign(input);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(TheKey().get(), nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest, len));
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_RsaVerifyPrepared);

// The hash an RS256 check makes beyond the RSA operation that `openssl speed` times, for a token
// new to its thread: SHA-256 of the token's signing input (header and claims), in one context
// kept for all of them, as the token check keeps one per thread. Over the token named by
// BENCH_TOKEN (the one the service is sent) when set.
void BM_DigestSigningInput(benchmark::State& st) {
  const char* given = std::getenv("BENCH_TOKEN");
  const std::string token = given && *given ? given : TheToken();
  const std::string input = token.substr(0, token.rfind('.'));
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : st) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &len) != 1) {
      st.SkipWithError("SHA-256 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_DigestSigningInput);

// The least the long-poll route's own line costs beyond the health check: that line appended
// by one write to each of the service's two outputs (standard output sent to a file, and the
// log file), and for every mebibyte of the log file the rotation the service's default settings
// ask for: the file moved aside, a new one created, the moved one packed by gzip and removed
// (the retention limit removes one packed file for each new one). In the folder named by
// BENCH_LINE_DIR.
void BM_LineToTwoFiles(benchmark::State& st) {
  const char* dir = std::getenv("BENCH_LINE_DIR");
  const std::string base = dir && *dir ? dir : "/tmp";
  const std::string out = base + "/bench-line-stdout.log", file = base + "/bench-line-file.log";
  const std::string moved = base + "/bench-line-file-rotated.log", packed = moved + ".gz";
  auto openLog = [](const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  };
  int fds[2] = {openLog(out), openLog(file)};
  if (fds[0] < 0 || fds[1] < 0) {
    st.SkipWithError("cannot open the line files");
    return;
  }
  const std::string line =
      "t=2026-12-27T04:14:25+0000 lvl=info msg=\"handleGetWSCEvent. Timeout < 1s or events timestamp expired - report "
      "exisiting events\" timeout=0s timestamp=0";
  const std::string texts[2] = {line + "\n", line + " caller=wsc.cpp:115\n"};
  constexpr std::size_t kMaxSize = 1048576;
  std::size_t n = 0, fileSize = 0;
  std::vector<char> buf(65536);
  // Packs the moved file as the clean-up does; false when any step failed.
  auto pack = [&] {
    int in = ::open(moved.c_str(), O_RDONLY);
    gzFile gz = gzopen(packed.c_str(), "wb");
    bool ok = in >= 0 && gz;
    for (ssize_t got; ok && (got = ::read(in, buf.data(), buf.size())) != 0;)
      ok = got > 0 && gzwrite(gz, buf.data(), static_cast<unsigned>(got)) == got;
    if (gz && gzclose(gz) != Z_OK) ok = false;
    if (in >= 0) ::close(in);
    return ok && ::unlink(moved.c_str()) == 0 && ::unlink(packed.c_str()) == 0;
  };
  // A step that failed would make the floor look cheaper than it is: the figure is dropped.
  const char* failed = nullptr;
  for (auto _ : st) {
    for (int i = 0; i < 2; ++i)
      if (::write(fds[i], texts[i].data(), texts[i].size()) != static_cast<ssize_t>(texts[i].size()))
        failed = "a line write failed";
    fileSize += texts[1].size();
    if (!failed && fileSize + texts[1].size() > kMaxSize) {
      ::close(fds[1]);
      fileSize = 0;
      if (::rename(file.c_str(), moved.c_str()) != 0 || (fds[1] = openLog(file)) < 0)
        failed = "cannot rotate the log file";
      else if (!pack())
        failed = "cannot pack the rotated file";
    }
    if (!failed && (++n & 0xFFFF) == 0) {  // standard output's file only grows; keep the disk free
      st.PauseTiming();
      if (::ftruncate(fds[0], 0) != 0) failed = "cannot empty the standard output file";
      st.ResumeTiming();
    }
    if (failed) {
      st.SkipWithError(failed);
      break;
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  for (const std::string* f : {&out, &file, &moved, &packed}) ::unlink(f->c_str());
}
BENCHMARK(BM_LineToTwoFiles);

}  // namespace

BENCHMARK_MAIN();
