// UTF-16 -> UTF-8 and back on 100 MB of UTF-16 text (ASCII, and mixed scripts), ours against
// ICU's u_strToUTF8/u_strFromUTF8 on the same buffers. Both sides reuse warmed output buffers.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/string.h"

namespace {

constexpr size_t kUnits = 50u * 1024 * 1024;  // 100 MB of UTF-16

// Both texts are built on the first call, whichever one is asked for, and live until the process
// ends, so the returned references stay valid. The benchmarks call this ahead of their timing
// loops, which keeps the building out of the measurement.
const Common::String& Text(bool mixed) {
  static const Common::String ascii = [] {
    const char sample[] = "The quick brown fox jumps over the lazy dog; 0123456789 (ASCII only) - ";
    Common::String out;
    out.reserve(kUnits);
    while (out.size() < kUnits) {
      // The size is tested for each character too, so the last copy of the sample is cut short and
      // the text ends at exactly kUnits units.
      for (const char* p = sample; *p && out.size() < kUnits; ++p) out.push_back(*p);
    }
    return out;
  }();
  static const Common::String multi = [] {
    // Latin with accents, Cyrillic, Greek, CJK, and characters outside the BMP.
    const char16_t sample[] =
        u"Gr\u00FC\u00DFe aus M\u00FCnchen, caf\u00E9 cr\u00E8me. "
        u"\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440! "
        u"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1. "
        u"\u4F60\u597D\uFF0C\u4E16\u754C\u3002\u65E5\u672C\u8A9E\u306E\u6587\u5B57\u3002 "
        u"Backup done \U0001F600 \U0001F4BE ok. ";
    Common::String out;
    out.reserve(kUnits);
    // Stops two units short of kUnits, at 52,428,798 units, wherever in the sample that falls. The
    // cut can split a surrogate pair, in which case the check below drops one more unit.
    while (out.size() + 2 < kUnits) {
      for (const char16_t* p = sample; *p && out.size() + 2 < kUnits; ++p) {
        out.push_back(static_cast<unsigned short>(*p));
      }
    }
    // never end on a lone high surrogate
    if (!out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
    return out;
  }();
  return mixed ? multi : ascii;
}

// The input of both decoding benchmarks, made once per text by our own encoder and then kept. ICU
// therefore decodes the same bytes as our decoder does.
const std::string& Utf8(bool mixed) {
  static std::string cache[2];
  std::string& s = cache[mixed];
  if (s.empty()) Common::ConvertToUtf8(s, Text(mixed).data(), Text(mixed).size());
  return s;
}

void OursToUtf8(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const Common::String& in = Text(mixed);
  std::string out;
  Common::ConvertToUtf8(out, in.data(), in.size());  // warm the output, as ICU's buffer is
  for (auto _ : state) {
    Common::ConvertToUtf8(out, in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size() * 2);
}

void IcuToUtf8(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const Common::String& in = Text(mixed);
  // Room for the worst case: a UTF-16 unit outside a surrogate pair takes at most 3 bytes, and a
  // pair takes 4 for its two units. The extra byte is for the terminating NUL. For kUnits units
  // this is 157,286,401 bytes, which still fits the int32_t capacity ICU takes.
  std::vector<char> out(in.size() * 3 + 1);
  for (auto _ : state) {
    // Reset for each run, because ICU functions return at once without working when the status
    // passed in already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(in.data()),
                static_cast<int32_t>(in.size()), &status);
    if (U_FAILURE(status)) state.SkipWithError("ICU failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size() * 2);
}

void OursFromUtf8(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const std::string& in = Utf8(mixed);
  Common::String out;
  Common::ConvertFromUtf8(out, in.data(), in.size());  // warm the output, as ICU's buffer is
  for (auto _ : state) {
    Common::ConvertFromUtf8(out, in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Text(mixed).size() * 2);
}

void IcuFromUtf8(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const std::string& in = Utf8(mixed);
  // One unit per input byte is enough: sequences of 1 to 3 bytes give one unit and 4 bytes give
  // two. Filling the vector with zeros also touches its memory before the timing starts.
  std::vector<UChar> out(in.size() + 1);
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, in.data(), static_cast<int32_t>(in.size()),
                  &status);
    if (U_FAILURE(status)) state.SkipWithError("ICU failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Text(mixed).size() * 2);
}

}  // namespace

// Argument 0: ASCII, 1: mixed. Throughput is counted in UTF-16 bytes for both directions.
BENCHMARK(OursToUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IcuToUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OursFromUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IcuFromUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
