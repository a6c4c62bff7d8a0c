// UTF-16 <-> UTF-8 with this system's own failure rules (lone surrogates are encoded like any
// other unit; overlong forms still decode but mark failure), which no library reproduces. Both
// directions are on the hot path of every text that crosses a file, a log line or the network,
// so runs of ASCII go through SSE2 eight or sixteen at a time, and UTF-8 of every sequence
// length through windows of thirty-two bytes where the processor has AVX2.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/common/string.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define CORE_UTF_SSE2 1
#endif

namespace Common {

namespace {

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }
inline bool IsHigh(unsigned short u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLow(unsigned short u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Bytes of the unit at i (and of its pair); advances i past what it measured.
__attribute__((always_inline)) inline size_t MeasureOne(const unsigned short* text, size_t n, size_t& i) {
  const unsigned short u = text[i++];
  if (u < 0x80) return 1;
  if (u < 0x800) return 2;
  if (IsHigh(u) && i < n && IsLow(text[i])) {
    ++i;
    return 4;
  }
  return 3;
}

// The unit count up to the first NUL within limit, and the UTF-8 size of those units. Blocks
// are read 16-byte aligned, so a read past the NUL never leaves the page holding it; that read
// is outside the text, hence no address or race checking here (another thread may be writing
// the bytes after the NUL, which do not take part in the result).
__attribute__((no_sanitize_address, no_sanitize_thread)) void Measure(const unsigned short* text, size_t limit,
                                                                      size_t& units, size_t& bytes) {
  size_t i = 0;
  size_t total = 0;
#if CORE_UTF_SSE2
  // Scalar up to the first 16-byte boundary.
  while (i < limit && (reinterpret_cast<std::uintptr_t>(text + i) & 15) != 0) {
    if (text[i] == 0) {
      units = i;
      bytes = total;
      return;
    }
    total += MeasureOne(text, limit, i);
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i signFlip = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i below80 = _mm_set1_epi16(static_cast<short>(0x0080 ^ 0x8000));
  const __m128i below800 = _mm_set1_epi16(static_cast<short>(0x0800 ^ 0x8000));
  const __m128i surrogateMask = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogateBase = _mm_set1_epi16(static_cast<short>(0xD800));
  const auto aligned = [text](size_t at) { return (reinterpret_cast<std::uintptr_t>(text + at) & 15) == 0; };
  while (aligned(i) && limit - i >= 8) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)) != 0) break;
    const __m128i s = _mm_xor_si128(v, signFlip);  // unsigned compares through signed ones
    const __m128i ascii = _mm_cmpgt_epi16(below80, s);
    if (_mm_movemask_epi8(ascii) == 0xFFFF) {
      total += 8;
      i += 8;
      continue;
    }
    const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(v, surrogateMask), surrogateBase);
    if (_mm_movemask_epi8(surrogate) != 0) {
      // A pair may cross the block: measure it unit by unit (the block holds no NUL), then
      // go on unit by unit to the next boundary.
      const size_t end = i + 8;
      while (i < end) total += MeasureOne(text, limit, i);
      while (i < limit && !aligned(i) && text[i] != 0) total += MeasureOne(text, limit, i);
      if (!aligned(i)) break;  // at the limit or a NUL
      continue;
    }
    const __m128i one = _mm_set1_epi16(1);
    const __m128i twoPlus = _mm_andnot_si128(ascii, one);
    const __m128i threePlus = _mm_andnot_si128(_mm_cmpgt_epi16(below800, s), one);
    __m128i sum = _mm_add_epi16(twoPlus, threePlus);
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 4));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 2));
    total += 8 + static_cast<size_t>(_mm_cvtsi128_si32(sum) & 0xFFFF);
    i += 8;
  }
#endif
  while (i < limit && text[i] != 0) total += MeasureOne(text, limit, i);
  units = i;
  bytes = total;
}

__attribute__((always_inline)) inline unsigned char* EncodeOne(const unsigned short* text, size_t n, size_t& i,
                                                               unsigned char* p) {
  const unsigned short u = text[i++];
  if (u < 0x80) {
    *p++ = static_cast<unsigned char>(u);
  } else if (u < 0x800) {
    *p++ = static_cast<unsigned char>(0xC0 | (u >> 6));
    *p++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
  } else if (IsHigh(u) && i < n && IsLow(text[i])) {
    const unsigned int cp = (((u & 0x3FFu) << 10) | (text[i] & 0x3FFu)) + 0x10000u;
    ++i;
    *p++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *p++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<unsigned char>(0xE0 | (u >> 12));
    *p++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
  }
  return p;
}

#if CORE_UTF_SSE2
// Eight units below the surrogates (none 0, not all ASCII) to 1-3 bytes each, four at a time:
// each unit's bytes are built in its own 32-bit lane, then the lanes are packed together with
// one byte shuffle chosen by the four lengths.
struct PackTable {
  alignas(16) unsigned char shuffle[256][16];
  constexpr PackTable() : shuffle{} {
    for (int index = 0; index < 256; ++index) {
      int out = 0;
      for (int lane = 0; lane < 4; ++lane) {
        const int length = ((index >> (2 * lane)) & 3) + 1;
        for (int b = 0; b < length && b < 3; ++b) shuffle[index][out++] = static_cast<unsigned char>(lane * 4 + b);
      }
      for (; out < 16; ++out) shuffle[index][out] = 0x80;
    }
  }
};
constexpr PackTable kPack;
constexpr unsigned char kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
constexpr unsigned char kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                       0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

__attribute__((target("ssse3"))) inline unsigned char* EncodeFour(__m128i u, unsigned char* p) {
  const __m128i lt80 = _mm_cmplt_epi32(u, _mm_set1_epi32(0x80));
  const __m128i lt800 = _mm_cmplt_epi32(u, _mm_set1_epi32(0x800));
  const __m128i six = _mm_set1_epi32(0x3F);
  const __m128i cont = _mm_set1_epi32(0x80);
  const __m128i lead2 = _mm_or_si128(_mm_set1_epi32(0xC0), _mm_srli_epi32(u, 6));
  const __m128i lead3 = _mm_or_si128(_mm_set1_epi32(0xE0), _mm_srli_epi32(u, 12));
  const __m128i lead =
      _mm_or_si128(_mm_and_si128(lt80, u),
                   _mm_andnot_si128(lt80, _mm_or_si128(_mm_and_si128(lt800, lead2), _mm_andnot_si128(lt800, lead3))));
  const __m128i low = _mm_or_si128(cont, _mm_and_si128(u, six));
  const __m128i mid = _mm_or_si128(cont, _mm_and_si128(_mm_srli_epi32(u, 6), six));
  const __m128i second = _mm_or_si128(_mm_and_si128(lt800, low), _mm_andnot_si128(lt800, mid));
  const __m128i lanes = _mm_or_si128(lead, _mm_or_si128(_mm_slli_epi32(second, 8), _mm_slli_epi32(low, 16)));
  const int wide = ~_mm_movemask_ps(_mm_castsi128_ps(lt80)) & 0xF;
  const int wider = ~_mm_movemask_ps(_mm_castsi128_ps(lt800)) & 0xF;
  const int index = kSpread[wide] + kSpread[wider];
  const __m128i packed =
      _mm_shuffle_epi8(lanes, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.shuffle[index])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
  return p + 4 + kBits[wide] + kBits[wider];
}

__attribute__((target("ssse3"))) unsigned char* EncodeEight(__m128i v, unsigned char* p) {
  const __m128i zero = _mm_setzero_si128();
  p = EncodeFour(_mm_unpacklo_epi16(v, zero), p);
  return EncodeFour(_mm_unpackhi_epi16(v, zero), p);
}

// Eight units below 0x800 (none 0, not all ASCII): two bytes per unit built in place, the
// second byte of each ASCII unit dropped by one shuffle chosen by the ASCII lanes.
struct PairTable {
  alignas(16) unsigned char shuffle[256][16];
  constexpr PairTable() : shuffle{} {
    for (int ascii = 0; ascii < 256; ++ascii) {
      int out = 0;
      for (int lane = 0; lane < 8; ++lane) {
        shuffle[ascii][out++] = static_cast<unsigned char>(2 * lane);
        if (!(ascii & (1 << lane))) shuffle[ascii][out++] = static_cast<unsigned char>(2 * lane + 1);
      }
      for (; out < 16; ++out) shuffle[ascii][out] = 0x80;
    }
  }
};
constexpr PairTable kPairs;
constexpr unsigned char kBits8(int x) {
  return static_cast<unsigned char>((x & 1) + ((x >> 1) & 1) + ((x >> 2) & 1) + ((x >> 3) & 1) + ((x >> 4) & 1) +
                                    ((x >> 5) & 1) + ((x >> 6) & 1) + ((x >> 7) & 1));
}
struct BitCounts {
  unsigned char count[256];
  constexpr BitCounts() : count{} {
    for (int x = 0; x < 256; ++x) count[x] = kBits8(x);
  }
};
constexpr BitCounts kCounts;

__attribute__((target("ssse3"))) inline unsigned char* EncodeEightBelow800(__m128i v, unsigned char* p) {
  const __m128i ascii = _mm_cmplt_epi16(v, _mm_set1_epi16(0x80));
  const __m128i lead = _mm_or_si128(_mm_srli_epi16(v, 6), _mm_set1_epi16(0xC0));
  const __m128i cont = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
  const __m128i first = _mm_or_si128(_mm_and_si128(ascii, v), _mm_andnot_si128(ascii, lead));
  const __m128i pairs = _mm_or_si128(first, _mm_slli_epi16(cont, 8));
  const int lanes = _mm_movemask_epi8(_mm_packs_epi16(ascii, _mm_setzero_si128())) & 0xFF;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_shuffle_epi8(pairs, _mm_load_si128(reinterpret_cast<const __m128i*>(kPairs.shuffle[lanes]))));
  return p + 16 - kCounts.count[lanes];
}

#endif

// The widest paths the processor runs, and the widest a test allows.
Internal::TextPaths Supported() {
#if CORE_UTF_SSE2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Internal::TextPaths::Avx2;
  if (__builtin_cpu_supports("ssse3")) return Internal::TextPaths::Ssse3;
#endif
  return Internal::TextPaths::Portable;
}
const Internal::TextPaths kSupported = Supported();
std::atomic<Internal::TextPaths> gAllowed{Internal::TextPaths::Avx2};

[[maybe_unused]] Internal::TextPaths Paths() {
  const Internal::TextPaths allowed = gAllowed.load(std::memory_order_relaxed);
  return allowed < kSupported ? allowed : kSupported;
}

// Decodes one sequence at s[i] (i < n); advances i and clears ok on a marked case.
__attribute__((always_inline)) inline unsigned short* DecodeOne(const unsigned char* s, size_t n, size_t& i,
                                                                unsigned short* w, bool& ok) {
  const unsigned char b = s[i];
  if (b < 0x80) {
    *w++ = b;
    ++i;
    return w;
  }
  if (b < 0xE0) {
    if (b >= 0xC0 && i + 1 < n && IsContinuation(s[i + 1])) {
      if (b < 0xC2) ok = false;  // overlong, still decoded
      *w++ = static_cast<unsigned short>(((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu));
      i += 2;
      return w;
    }
  } else if (b < 0xF0) {
    if (i + 2 < n && IsContinuation(s[i + 1]) && IsContinuation(s[i + 2])) {
      const unsigned int v = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      if (v < 0x800) ok = false;
      *w++ = static_cast<unsigned short>(v);
      i += 3;
      return w;
    }
  } else if (b < 0xF8) {
    if (i + 3 < n && IsContinuation(s[i + 1]) && IsContinuation(s[i + 2]) && IsContinuation(s[i + 3])) {
      const unsigned int v =
          ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      if (v < 0x10000) {
        ok = false;
        *w++ = static_cast<unsigned short>(v);
      } else if (v > 0x10FFFF) {
        ok = false;
        *w++ = 0xFFFD;
      } else {
        const unsigned int c = v - 0x10000;
        *w++ = static_cast<unsigned short>(0xD800 | (c >> 10));
        *w++ = static_cast<unsigned short>(0xDC00 | (c & 0x3FF));
      }
      i += 4;
      return w;
    }
  }
  // A stray continuation, a lead above 0xF7, a cut or broken sequence: the lead byte alone.
  ok = false;
  *w++ = 0xFFFD;
  ++i;
  return w;
}

}  // namespace

Internal::TextPaths Internal::LimitTextPaths(TextPaths paths) { return gAllowed.exchange(paths); }

size_t StringLength(const unsigned short* text) {
  size_t units = 0;
  size_t bytes = 0;
  Measure(text, static_cast<size_t>(-1), units, bytes);
  return units;
}

namespace {

// Converts text[i..stop) (n bounds the pairs) into p; stops early at a NUL, setting ended.
template <bool kSsse3>
__attribute__((always_inline)) inline unsigned char* EncodeRun(const unsigned short* text, size_t n, size_t& i,
                                                               size_t stop, unsigned char* p, bool& ended) {
#if CORE_UTF_SSE2
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  const __m128i surrogateMask = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogateBase = _mm_set1_epi16(static_cast<short>(0xD800));
  while (i < stop && stop - i >= 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const int nul = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero));
    if (nul == 0) {
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) == 0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
        p += 8;
        i += 8;
        continue;
      }
      if constexpr (kSsse3) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, surrogateMask), zero)) == 0xFFFF) {
          p = EncodeEightBelow800(v, p);
          i += 8;
          continue;
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, surrogateMask), surrogateBase)) == 0) {
          p = EncodeEight(v, p);
          i += 8;
          continue;
        }
      }
    }
    const size_t end = i + 8;
    while (i < end) {
      if (text[i] == 0) {
        ended = true;
        return p;
      }
      p = EncodeOne(text, n, i, p);
    }
  }
#endif
  while (i < stop) {
    if (text[i] == 0) {
      ended = true;
      return p;
    }
    p = EncodeOne(text, n, i, p);
  }
  return p;
}

unsigned char* EncodeRunPlain(const unsigned short* text, size_t n, size_t& i, size_t stop, unsigned char* p,
                              bool& ended) {
  return EncodeRun<false>(text, n, i, stop, p, ended);
}

#if CORE_UTF_SSE2
__attribute__((target("ssse3"))) unsigned char* EncodeRunSsse3(const unsigned short* text, size_t n, size_t& i,
                                                               size_t stop, unsigned char* p, bool& ended) {
  return EncodeRun<true>(text, n, i, stop, p, ended);
}
#endif

}  // namespace

bool ConvertToUtf8(std::string& out, const unsigned short* text, size_t count) {
  out.clear();
  if (text == nullptr) return true;
  // With a count the units are checked for the NUL as they are converted.
  const size_t n = count == static_cast<size_t>(-1) ? StringLength(text) : count;
  // At most three bytes per unit: reserved once (pages that are never written cost nothing),
  // converted through a small buffer that stays in the first-level cache, and appended, so
  // the output is written once and never moved.
  out.reserve(n <= (static_cast<size_t>(-1) / 3) ? n * 3 : n);
#if CORE_UTF_SSE2
  const auto run = Paths() >= Internal::TextPaths::Ssse3 ? EncodeRunSsse3 : EncodeRunPlain;
#else
  const auto run = EncodeRunPlain;
#endif
  constexpr size_t kChunk = 2048;
  unsigned char chunk[kChunk * 3 + 16];
  size_t i = 0;
  bool ended = false;
  while (i < n && !ended) {
    const size_t stop = n - i > kChunk ? i + kChunk : n;
    unsigned char* p = run(text, n, i, stop, chunk, ended);
    out.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(p - chunk));
  }
  if (out.size() < 4096 && out.capacity() > out.size() * 2) out.shrink_to_fit();
  return true;
}

namespace {

#if CORE_UTF_SSE2
// Drops the 16-bit lanes whose bit is set (continuation positions) and packs the rest forward.
struct DropTable {
  alignas(16) unsigned char shuffle[256][16];
  unsigned char kept[256];
  constexpr DropTable() : shuffle{}, kept{} {
    for (int mask = 0; mask < 256; ++mask) {
      int out = 0;
      for (int lane = 0; lane < 8; ++lane) {
        if (mask & (1 << lane)) continue;
        shuffle[mask][out++] = static_cast<unsigned char>(2 * lane);
        shuffle[mask][out++] = static_cast<unsigned char>(2 * lane + 1);
      }
      kept[mask] = static_cast<unsigned char>(out / 2);
      for (; out < 16; ++out) shuffle[mask][out] = 0x80;
    }
  }
};
constexpr DropTable kDrop;

// Eight positions of a window: each position's unit as if a sequence started there (b, b1 and
// b2 are the bytes at the position and the two after it, zero-extended), the continuation
// lanes dropped. Without three-byte sequences (kThree false) b2 is not looked at.
template <bool kThree>
__attribute__((target("ssse3"))) inline unsigned short* DecodeEightPositions(__m128i b, __m128i b1, __m128i b2,
                                                                             unsigned int continuation,
                                                                             unsigned short* w) {
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, _mm_set1_epi16(0x1F)), 6), _mm_and_si128(b1, low6));
  const __m128i isTwo = _mm_cmpeq_epi16(_mm_and_si128(b, _mm_set1_epi16(0xE0)), _mm_set1_epi16(0xC0));
  __m128i value = _mm_or_si128(_mm_andnot_si128(isTwo, b), _mm_and_si128(isTwo, two));
  if constexpr (kThree) {
    const __m128i three = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b, 12), _mm_slli_epi16(_mm_and_si128(b1, low6), 6)),
                                       _mm_and_si128(b2, low6));
    const __m128i isThree = _mm_cmpeq_epi16(_mm_and_si128(b, _mm_set1_epi16(0xF0)), _mm_set1_epi16(0xE0));
    value = _mm_or_si128(_mm_andnot_si128(isThree, value), _mm_and_si128(isThree, three));
  } else {
    (void)b2;
  }
  const __m128i packed =
      _mm_shuffle_epi8(value, _mm_load_si128(reinterpret_cast<const __m128i*>(kDrop.shuffle[continuation])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), packed);
  return w + kDrop.kept[continuation];
}

// Up to sixteen bytes at s made only of ASCII, two-byte and three-byte sequences, none
// overlong: the whole sequences among them are decoded into w and their length returned (a
// sequence cut by the end of the window is left for the next one). 0 when anything else is
// there (four-byte leads, broken or overlong sequences), which the sequence-by-sequence
// decoder then takes. Needs 18 readable bytes.
__attribute__((target("ssse3"))) inline unsigned int DecodeWindow(const unsigned char* s, unsigned short*& w) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const auto bits = [](__m128i x) { return static_cast<unsigned int>(_mm_movemask_epi8(x)); };
  const auto bytes = [](int x) { return _mm_set1_epi8(static_cast<char>(x)); };
  const unsigned int ascii = ~bits(v) & 0xFFFF;
  const unsigned int continuation = bits(_mm_cmpeq_epi8(_mm_and_si128(v, bytes(0xC0)), bytes(0x80)));
  const unsigned int lead2 = bits(_mm_cmpeq_epi8(_mm_and_si128(v, bytes(0xE0)), bytes(0xC0))) &
                             ~bits(_mm_cmpeq_epi8(_mm_and_si128(v, bytes(0xFE)), bytes(0xC0)));
  const unsigned int lead3 = bits(_mm_cmpeq_epi8(_mm_and_si128(v, bytes(0xF0)), bytes(0xE0)));
  unsigned int length = 16;
  if ((lead2 | lead3) & 0x8000) length = 15;
  if (lead3 & 0x4000) length = 14;
  const unsigned int keep = (1u << length) - 1;
  if (((ascii | continuation | lead2 | lead3) & keep) != keep) return 0;
  // Every continuation byte belongs to a lead before it, and every lead kept has all its own
  // continuation bytes inside the window.
  const unsigned int kept2 = lead2 & keep;
  const unsigned int kept3 = lead3 & keep;
  if (((kept2 << 1) | (kept3 << 1) | (kept3 << 2)) != (continuation & keep)) return 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
  const unsigned int drop = (continuation | ~keep) & 0xFFFF;
  if (kept3 == 0) {
    // Two-byte sequences and ASCII only, as in most Latin, Greek and Cyrillic text.
    w = DecodeEightPositions<false>(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(v1, zero), zero, drop & 0xFF, w);
    w = DecodeEightPositions<false>(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(v1, zero), zero, drop >> 8, w);
    return length;
  }
  // E0 needs A0 or more after it, or the sequence is overlong and must be marked.
  const unsigned int e0 = bits(_mm_cmpeq_epi8(v, bytes(0xE0)));
  const unsigned int big = bits(_mm_cmpgt_epi8(_mm_xor_si128(v1, bytes(0x80)), bytes(0x9F ^ 0x80)));
  if ((e0 & ~big & keep) != 0) return 0;
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2));
  w = DecodeEightPositions<true>(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(v1, zero), _mm_unpacklo_epi8(v2, zero),
                                 drop & 0xFF, w);
  w = DecodeEightPositions<true>(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(v1, zero), _mm_unpackhi_epi8(v2, zero),
                                 drop >> 8, w);
  return length;
}

#define CORE_UTF_AVX2 __attribute__((target("avx2"), always_inline)) inline
// Constants as memory operands (built from immediates they cost two or three instructions
// each, every window).
struct alignas(32) Splat {
  unsigned char lane[32];
};
constexpr Splat Bytes(unsigned int x) {
  Splat out{};
  for (int k = 0; k < 32; ++k) out.lane[k] = static_cast<unsigned char>(x);
  return out;
}
constexpr Splat Words(unsigned int x) {
  Splat out{};
  for (int k = 0; k < 32; k += 2) {
    out.lane[k] = static_cast<unsigned char>(x);
    out.lane[k + 1] = static_cast<unsigned char>(x >> 8);
  }
  return out;
}
CORE_UTF_AVX2 __m256i Load(const Splat& x) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(x.lane)); }
CORE_UTF_AVX2 unsigned int Bits(__m256i x) { return static_cast<unsigned int>(_mm256_movemask_epi8(x)); }

enum Constant {
  kByte90,
  kByteA0,
  kByteC0,
  kByteC1,
  kByteDF,
  kByteE0,
  kByteEF,
  kByteF0,
  kByteF4,
  kWord0F,
  kWord1F,
  kWord3F,
  kWord7,
  kWord7F,
  kWordD7C0,
  kWordDC00,
  kWordBF,
  kWordDF,
  kWordEF,
  kConstants
};
constexpr Splat kTable[kConstants] = {
    Bytes(0x90),   Bytes(0xA0),   Bytes(0xC0), Bytes(0xC1), Bytes(0xDF), Bytes(0xE0), Bytes(0xEF),
    Bytes(0xF0),   Bytes(0xF4),   Words(0x0F), Words(0x1F), Words(0x3F), Words(0x7),  Words(0x7F),
    Words(0xD7C0), Words(0xDC00), Words(0xBF), Words(0xDF), Words(0xEF),
};

// Sixteen positions of a window at s into w (see DecodeWindow32), the lanes whose bits are
// set in drop left out. Only sequences of up to kLongest bytes are made.
template <int kLongest>
CORE_UTF_AVX2 void DecodeSixteenPositions(const unsigned char* s, unsigned int drop, unsigned short*& w,
                                          const Splat* k) {
  const __m256i low6 = Load(k[kWord3F]);
  const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  const __m256i b1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1)));
  const __m256i b2 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2)));
  const __m256i c1 = _mm256_and_si256(b1, low6);
  const __m256i c2 = _mm256_and_si256(b2, low6);
  const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b, Load(k[kWord1F])), 6), c1);
  __m256i value = b;
  if constexpr (kLongest == 4) {
    // The lane after a four-byte lead: the low surrogate from the sequence's last two bytes.
    const __m256i lowSurrogate = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b1, Load(k[kWord0F])), 6), c2), Load(k[kWordDC00]));
    value = _mm256_blendv_epi8(value, lowSurrogate, _mm256_cmpgt_epi16(b, Load(k[kWord7F])));
  }
  value = _mm256_blendv_epi8(value, two, _mm256_cmpgt_epi16(b, Load(k[kWordBF])));
  if constexpr (kLongest >= 3) {
    const __m256i three = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(b, 12), _mm256_slli_epi16(c1, 6)), c2);
    value = _mm256_blendv_epi8(value, three, _mm256_cmpgt_epi16(b, Load(k[kWordDF])));
  }
  if constexpr (kLongest == 4) {
    // The high surrogate is 0xD7C0 plus the code point's bits above the lowest ten.
    const __m256i top = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b, Load(k[kWord7])), 8), _mm256_slli_epi16(c1, 2)),
        _mm256_srli_epi16(c2, 4));
    const __m256i highSurrogate = _mm256_add_epi16(top, Load(k[kWordD7C0]));
    value = _mm256_blendv_epi8(value, highSurrogate, _mm256_cmpgt_epi16(b, Load(k[kWordEF])));
  }
  const unsigned int first = drop & 0xFF;
  const unsigned int second = (drop >> 8) & 0xFF;
  const __m256i order = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kDrop.shuffle[first]))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(kDrop.shuffle[second])), 1);
  const __m256i packed = _mm256_shuffle_epi8(value, order);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm256_castsi256_si128(packed));
  w += kDrop.kept[first];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm256_extracti128_si256(packed, 1));
  w += kDrop.kept[second];
}

// Thirty-two bytes at s made of whole sequences of one to four bytes, none overlong and none
// above U+10FFFF: the sequences that end inside the window are decoded into w, four-byte ones
// as surrogate pairs, and their length returned. 0 when anything else is there, which the
// narrower paths then take, a NUL included. Needs 34 readable bytes; ascii marks the bytes
// 01-7F.
//
// Every position is decoded as if a sequence started there, from its byte and the two after
// it, and the lanes that are no first unit are dropped: continuation bytes, except the one
// after a four-byte lead, whose lane makes the low surrogate from the last two bytes.
__attribute__((target("avx2"))) inline unsigned int DecodeWindow32(const unsigned char* s, unsigned int ascii,
                                                                   unsigned short*& w, const Splat* k) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
  const unsigned int high = Bits(v);
  const unsigned int continuation = Bits(_mm256_cmpgt_epi8(Load(k[kByteC0]), v));
  // Bytes from C2, E0, F0 and F5 on: leads of two or more, three or more, four bytes, none.
  const unsigned int fromC2 = Bits(_mm256_cmpgt_epi8(v, Load(k[kByteC1]))) & high;
  const unsigned int fromE0 = Bits(_mm256_cmpgt_epi8(v, Load(k[kByteDF]))) & high;
  const unsigned int fromF0 = Bits(_mm256_cmpgt_epi8(v, Load(k[kByteEF]))) & high;
  const unsigned int fromF5 = Bits(_mm256_cmpgt_epi8(v, Load(k[kByteF4]))) & high;
  // A sequence cut by the end of the window is left for the next one.
  const unsigned int cut = (fromC2 & 0x80000000u) | (fromE0 & 0x40000000u) | (fromF0 & 0x20000000u);
  const unsigned int length = cut != 0 ? static_cast<unsigned int>(__builtin_ctz(cut)) : 32;
  const unsigned int keep = static_cast<unsigned int>((1ull << length) - 1);
  // Only ASCII, continuations and the leads C2-F4; every continuation byte belongs to a lead
  // before it, and every lead has all its continuation bytes.
  if (((ascii | continuation | fromC2) & ~fromF5 & keep) != keep) return 0;
  const unsigned int leads = fromC2 & keep;
  const unsigned int lead4 = fromF0 & keep;
  if ((continuation & keep) != ((leads << 1) | ((fromE0 & keep) << 2) | (lead4 << 3))) return 0;
  const unsigned int drop = ~((ascii & keep) | leads | (lead4 << 1));
  // E0 needs A0 or more after it (else overlong), looked at only where there are three- or
  // four-byte leads; F0 needs 90 or more (else overlong) and F4 less than 90 (else above
  // U+10FFFF).
  const __m256i shortAfterE0 =
      _mm256_and_si256(_mm256_cmpeq_epi8(v, Load(k[kByteE0])), _mm256_cmpgt_epi8(Load(k[kByteA0]), v1));
  if (lead4 != 0) {
    const __m256i below90 = _mm256_cmpgt_epi8(Load(k[kByte90]), v1);
    const __m256i bad = _mm256_or_si256(
        _mm256_or_si256(shortAfterE0, _mm256_and_si256(_mm256_cmpeq_epi8(v, Load(k[kByteF0])), below90)),
        _mm256_andnot_si256(below90, _mm256_cmpeq_epi8(v, Load(k[kByteF4]))));
    if ((Bits(bad) & keep) != 0) return 0;
    DecodeSixteenPositions<4>(s, drop, w, k);
    DecodeSixteenPositions<4>(s + 16, drop >> 16, w, k);
  } else if ((fromE0 & keep) != 0) {
    if ((Bits(shortAfterE0) & keep) != 0) return 0;
    DecodeSixteenPositions<3>(s, drop, w, k);
    DecodeSixteenPositions<3>(s + 16, drop >> 16, w, k);
  } else {
    DecodeSixteenPositions<2>(s, drop, w, k);
    DecodeSixteenPositions<2>(s + 16, drop >> 16, w, k);
  }
  return length;
}
#endif

// One step of decoding s[i..n) into w (i < n): a window of sixteen bytes, or one sequence;
// ok marks the bad or overlong sequences. A NUL ends the text: n is cut back to it.
template <bool kSsse3>
__attribute__((always_inline)) inline unsigned short* DecodeStep(const unsigned char* s, size_t& n, size_t& i,
                                                                 unsigned short* w, unsigned short* limit, bool& ok) {
#if CORE_UTF_SSE2
  if (n - i >= 18) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i zero = _mm_setzero_si128();
    const unsigned int nul = static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (nul != 0) {
      n = i + static_cast<unsigned int>(__builtin_ctz(nul));
      return w;
    }
    const unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(v));
    // The ASCII bytes before the first other one are widened all at once (the units past
    // them are written over next).
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), _mm_unpackhi_epi8(v, zero));
    if (mask == 0) {
      i += 16;
      return w + 16;
    }
    if constexpr (kSsse3) {
      if (const unsigned int length = DecodeWindow(s + i, w)) {
        i += length;
        return w;
      }
    }
    const unsigned int ascii = static_cast<unsigned int>(__builtin_ctz(mask));
    w += ascii;
    i += ascii;
    // Then the other sequences up to the next ASCII byte, for at most one window (the
    // window holds no NUL).
    const size_t end = i + 16;
    do {
      w = DecodeOne(s, n, i, w, ok);
    } while (i < end && i < n && s[i] >= 0x80 && w < limit);
    return w;
  }
#else
  (void)limit;
#endif
  if (s[i] == 0) {
    n = i;
    return w;
  }
  return DecodeOne(s, n, i, w, ok);
}

// Decodes s[i..n) into w until limit (see DecodeStep).
template <bool kSsse3>
__attribute__((always_inline)) inline unsigned short* DecodeRun(const unsigned char* s, size_t& n, size_t& i,
                                                                unsigned short* w, unsigned short* limit, bool& ok) {
  while (i < n && w < limit) w = DecodeStep<kSsse3>(s, n, i, w, limit, ok);
  return w;
}

unsigned short* DecodeRunPlain(const unsigned char* s, size_t& n, size_t& i, unsigned short* w, unsigned short* limit,
                               bool& ok) {
  return DecodeRun<false>(s, n, i, w, limit, ok);
}

#if CORE_UTF_SSE2
__attribute__((target("ssse3"))) unsigned short* DecodeRunSsse3(const unsigned char* s, size_t& n, size_t& i,
                                                                unsigned short* w, unsigned short* limit, bool& ok) {
  return DecodeRun<true>(s, n, i, w, limit, ok);
}

// Windows of thirty-two bytes first; what they do not take goes one narrower step.
__attribute__((target("avx2"))) unsigned short* DecodeRunAvx2(const unsigned char* s, size_t& n, size_t& i,
                                                              unsigned short* w, unsigned short* limit, bool& ok) {
  // The constants through a pointer the compiler cannot see through, so that it takes them
  // from memory rather than building each of them again in every window.
  const Splat* k = kTable;
  asm("" : "+r"(k));
  // Kept in registers: the stores through w could otherwise be the caller's counters.
  size_t at = i;
  size_t end = n;
  while (at < end && w < limit) {
    if (end - at >= 34) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
      // A NUL is no ASCII byte here: the window leaves it to the narrower step, which ends the
      // text there.
      const unsigned int ascii = Bits(_mm256_cmpgt_epi8(v, _mm256_setzero_si256()));
      if (ascii == 0xFFFFFFFFu) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
        w += 32;
        at += 32;
        continue;
      }
      if (const unsigned int length = DecodeWindow32(s + at, ascii, w, k)) {
        at += length;
        continue;
      }
    }
    w = DecodeStep<true>(s, end, at, w, limit, ok);
  }
  i = at;
  n = end;
  return w;
}
#endif

}  // namespace

bool ConvertFromUtf8(String& out, const char* text, size_t count) {
  out.clear();
  if (text == nullptr) return true;
  // With a count the bytes are checked for the NUL as they are decoded.
  size_t n = count == static_cast<size_t>(-1) ? std::strlen(text) : count;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
#if CORE_UTF_SSE2
  const Internal::TextPaths paths = Paths();
  const auto run = paths >= Internal::TextPaths::Avx2    ? DecodeRunAvx2
                   : paths >= Internal::TextPaths::Ssse3 ? DecodeRunSsse3
                                                         : DecodeRunPlain;
#else
  const auto run = DecodeRunPlain;
#endif
  bool ok = true;
  // Never more units than bytes: reserve once, decode through a small buffer that stays in
  // the first-level cache, and append it, so the output is written once. (With a count, the
  // reservation may be larger than a text cut short by a NUL needs.)
  out.reserve(n);
  constexpr size_t kChunk = 4096;
  unsigned short chunk[kChunk + 64];  // room for the last step past the limit
  size_t i = 0;
  while (i < n) {
    unsigned short* w = run(s, n, i, chunk, chunk + kChunk, ok);
    out.append(chunk, static_cast<size_t>(w - chunk));
  }
  if (out.size() < 4096 && out.capacity() > out.size() * 2) out.shrink_to_fit();
  return ok;
}

}  // namespace Common
