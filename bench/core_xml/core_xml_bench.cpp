// Throughput of the text and binary XML readers and of URI parsing, side by side with expat
// (streaming, no tree), pugixml (DOM) and libcurl's curl_url_set on the same inputs.
//
//   bench_core_xml [benchmark flags]      documents named by CORE_XML_DOCS (colon-separated)
//   bench_core_xml --peak WHO FILE        prints the parse's extra peak memory in KiB and the
//                                         KiB still held after the tree is gone
//   bench_core_xml --floor FILE           prints the KiB our tree of FILE needs at the least, as
//                                         the tree's types fix it, and its parts by type
//   bench_core_xml --touch KIB            prints the ms the kernel takes to map in, zero and free
//                                         KIB of fresh memory, a page at a time
//   bench_core_xml --uri WHO ROUNDS       parses the URLs ROUNDS times (ours or curl), for
//                                         counting instructions per URL
//   bench_core_xml --uri-paired SECONDS   parses the URLs with ours and curl in turns (see
//                                         UriPaired); prints per parser the median and least
//                                         CPU ms of a pass over them and their count
//   bench_core_xml --read FORM FILE ROUNDS
//                                         reads FILE ROUNDS times as text or in its binary form
//                                         (text or binary; a FILE already binary is read as it
//                                         is), for counting cycles per read
//   bench_core_xml --binary FILE OUT      writes the binary form of FILE's tree to OUT
//   bench_core_xml --paired FILE BINARY SECONDS
//                                         reads FILE as text (ours, its tokens alone, expat,
//                                         pugixml) and BINARY, its binary form (ours, its events
//                                         alone), in turn round after round (see Paired); prints
//                                         per read the least CPU ms and the page faults of each
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <expat.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/i_file.h"
#include "core/common/uri/uri.h"
#include "core/common/xml_parser.h"
#include "core/common/xml_reader_binary.h"
#include "core/common/xml_scanner.h"

namespace {

// Read in one piece of the exact size, so that loading leaves no freed memory behind that a
// parse could reuse unseen by the peak measurement.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A memory file over bytes it does not own: no copy per run.
class MemoryView : public i_file {
 public:
  explicit MemoryView(const std::string& bytes) : bytes_(bytes) {}
  using i_file::Read;
  void Read(void* buffer, size_t size, size_t& read) override {
    read = std::min(size, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, read);
    position_ += read;
  }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
};

// Our reader over the document in memory; the text reader asks for 32 KiB at a time.
bool ParseOurs(const std::string& document) {
  MemoryView file(document);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  return parser.read(&file, line, column);
}

// The tokenizer alone, without the tree: the like of expat's streaming work.
bool ScanOurs(const std::string& document) {
  MemoryView file(document);
  xml_scanner scanner(&file);
  size_t tokens = 0;
  while (scanner.token > xml_scanner::kError) {
    ++tokens;
    scanner.next();
  }
  benchmark::DoNotOptimize(tokens);
  return scanner.token == xml_scanner::kEnd;
}

// The binary reader's events alone, without the tree: the binary counterpart of the tokenizer.
bool DecodeBinary(const std::string& document) {
  MemoryView file(document);
  char magic[4];
  file.Read(magic, sizeof magic);
  xml_reader_interface events;
  return events.doParse(&file);
}

struct ExpatCounts {
  size_t elements = 0;
  size_t text = 0;
};

// Streaming with handlers that only count, fed in the same 32 KiB pieces.
bool ParseExpat(const std::string& document) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  ExpatCounts counts;
  XML_SetUserData(parser, &counts);
  XML_SetElementHandler(
      parser, [](void* data, const XML_Char*, const XML_Char**) { ++static_cast<ExpatCounts*>(data)->elements; },
      [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char*, int length) {
    static_cast<ExpatCounts*>(data)->text += static_cast<size_t>(length);
  });
  bool ok = true;
  for (size_t at = 0; ok && at < document.size(); at += 32768) {
    const size_t n = std::min<size_t>(32768, document.size() - at);
    ok = XML_Parse(parser, document.data() + at, static_cast<int>(n), 0) == XML_STATUS_OK;
  }
  ok = ok && XML_Parse(parser, nullptr, 0, 1) == XML_STATUS_OK;
  benchmark::DoNotOptimize(counts);
  XML_ParserFree(parser);
  return ok;
}

bool ParsePugixml(const std::string& document) {
  pugi::xml_document doc;
  return static_cast<bool>(doc.load_buffer(document.data(), document.size()));
}

// Version 2 binary form of a tree, written here because nothing in the library writes it.
class BinaryWriter {
 public:
  std::string Write(const xml_parser::tag* root) {
    out_ = "BXML";
    out_.push_back(2);
    out_.push_back(0);
    Element(root);
    return out_;
  }

 private:
  void Varint(std::uint32_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Name(const std::string& name) {
    auto [it, added] = ids_.emplace(name, static_cast<std::uint32_t>(ids_.size() + 1));
    Varint(it->second);
    if (added) {
      Varint(static_cast<std::uint32_t>(name.size()));
      out_ += name;
    }
  }
  void Text(const Common::String& text, bool item) {
    const std::string bytes = Common::ToStdString(text);
    Varint(static_cast<std::uint32_t>(bytes.size() << 1) | (item ? 0 : 0));
    out_ += bytes;
  }
  void Element(const xml_parser::tag* tag) {
    Name(tag->name);
    for (const auto& [name, attribute] : tag->attributes) {
      Name(name);
      Text(attribute.value, false);
    }
    Varint(0);
    Text(tag->texts[0], true);
    for (size_t i = 0; i < tag->children.size(); ++i) {
      Element(tag->children[i]);
      Text(tag->texts[i + 1], true);
    }
    Varint(0);
  }
  std::string out_;
  std::map<std::string, std::uint32_t> ids_;
};

std::string BinaryOf(const std::string& document) {
  MemoryView file(document);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  if (!parser.read(&file, line, column)) return {};
  return BinaryWriter().Write(parser.root());
}

std::vector<std::string> Urls() {
  std::vector<std::string> urls;
  for (int i = 0; i < 10000; ++i) {
    std::ostringstream url;
    switch (i % 4) {
      case 0:
        url << "https://host" << i << ".example.com:8443/api/v" << i % 7 << "/items/" << i
            << "?limit=50&offset=" << i * 3 << "#top";
        break;
      case 1:
        url << "http://user" << i << ":secret@10." << i % 256 << "." << (i / 256) % 256 << ".7/data/file" << i
            << ".txt";
        break;
      case 2:
        url << "https://accounts.example.org/login/redirect%20path/" << i << "?next=%2Fhome";
        break;
      default:
        url << "ftp://mirror" << i % 13 << ".example.net/pub/releases/" << i << "/archive.tar.gz";
        break;
    }
    urls.push_back(url.str());
  }
  return urls;
}

// The URLs as each parser's callers hold them: UTF-16 for ours, bytes for curl's.
struct UriInputs {
  std::vector<std::string> urls = Urls();
  std::vector<Common::String> wide;
  UriInputs() {
    for (const std::string& url : urls) wide.push_back(Common::ToString(url));
  }
};

void ParseUrisOurs(const UriInputs& inputs) {
  for (const Common::String& url : inputs.wide) {
    Common::Uri uri(url);
    benchmark::DoNotOptimize(uri.Port());
  }
}

bool ParseUrisCurl(CURLU* handle, const UriInputs& inputs) {
  for (const std::string& url : inputs.urls) {
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  }
  return true;
}

std::vector<std::string> Documents() {
  std::vector<std::string> paths;
  const char* list = std::getenv("CORE_XML_DOCS");
  if (list == nullptr) return paths;
  std::stringstream in(list);
  for (std::string path; std::getline(in, path, ':');) {
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void Register() {
  for (const std::string& path : Documents()) {
    const auto name = path.substr(path.find_last_of('/') + 1);
    auto* document = new std::string(Slurp(path));
    auto text = [document](benchmark::State& state, bool (*parse)(const std::string&)) {
      for (auto _ : state) {
        if (!parse(*document)) state.SkipWithError("parse failed");
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document->size()));
    };
    benchmark::RegisterBenchmark(("text/ours/" + name).c_str(), text, ParseOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("tokens/ours/" + name).c_str(), text, ScanOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("text/expat/" + name).c_str(), text, ParseExpat)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("text/pugixml/" + name).c_str(), text, ParsePugixml)->Unit(benchmark::kMillisecond);
    auto* binary = new std::string(BinaryOf(*document));
    auto binary_run = [binary](benchmark::State& state, bool (*parse)(const std::string&)) {
      for (auto _ : state) {
        if (!parse(*binary)) state.SkipWithError("parse failed");
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * binary->size()));
    };
    benchmark::RegisterBenchmark(("binary/ours/" + name).c_str(), binary_run, ParseOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("events/ours/" + name).c_str(), binary_run, DecodeBinary)
        ->Unit(benchmark::kMillisecond);
  }
  static const UriInputs inputs;
  benchmark::RegisterBenchmark("uri/ours", [](benchmark::State& state) {
    for (auto _ : state) ParseUrisOurs(inputs);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.wide.size()));
  });
  benchmark::RegisterBenchmark("uri/curl", [](benchmark::State& state) {
    CURLU* handle = curl_url();
    for (auto _ : state) {
      if (!ParseUrisCurl(handle, inputs)) state.SkipWithError("curl refused");
    }
    curl_url_cleanup(handle);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.urls.size()));
  });
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Resident memory now, in KiB.
long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The parse's extra peak memory, and what the process still holds once the parse and its tree
// are gone.
int Peak(const std::string& who, const std::string& path) {
  const std::string document = Slurp(path);
  const long before = PeakKiB();
  const long resident = ResidentKiB();
  bool ok = false;
  if (who == "ours") ok = ParseOurs(document);
  if (who == "expat") ok = ParseExpat(document);
  if (who == "pugixml") ok = ParsePugixml(document);
  if (!ok) return 1;
  std::printf("%ld %ld\n", PeakKiB() - before, std::max(ResidentKiB() - resident, 0L));
  return 0;
}

// What a read tree costs when every part of it is allocated once at its exact size: the tags, the
// attribute maps' nodes, the child and text vectors without spare room, and the heap blocks of
// the texts and names too long for their strings' own buffers, with glibc's block header and
// rounding. No reader of these types can use less, whatever its allocation.
struct Floor {
  size_t tags = 0, nodes = 0, vectors = 0, strings = 0, records = 0;
  static size_t HeapBlock(size_t bytes) { return std::max<size_t>(32, (bytes + 8 + 15) & ~size_t{15}); }
  void String(const std::string& s) {
    if (s.size() >= sizeof(std::string) / 2) strings += HeapBlock(s.size() + 1);
  }
  void String(const Common::String& s) {
    if (s.size() >= sizeof(Common::String) / 4) strings += HeapBlock((s.size() + 1) * sizeof(unsigned short));
  }
  void Add(const xml_parser::tag* tag) {
    using Node = std::_Rb_tree_node<decltype(tag->attributes)::value_type>;
    tags += sizeof(xml_parser::tag);
    String(tag->name);
    for (const auto& [name, attribute] : tag->attributes) {
      nodes += sizeof(Node);
      String(name);
      String(attribute.value);
    }
    vectors += tag->children.size() * sizeof(xml_parser::tag*) + tag->texts.size() * sizeof(Common::String);
    for (const Common::String& text : tag->texts) String(text);
    for (const xml_parser::tag* child : tag->children) Add(child);
  }
};

int PrintFloor(const std::string& path) {
  const std::string document = Slurp(path);
  MemoryView file(document);
  xml_parser parser;
  unsigned int line = 0, column = 0;
  if (!parser.read(&file, line, column)) return 1;
  Floor floor;
  floor.Add(parser.root());
  const size_t records = std::max<size_t>(parser.root()->children.size(), 1);
  const size_t total = floor.tags + floor.nodes + floor.vectors + floor.strings;
  std::printf("%zu per record: tags %zu, map nodes %zu, vectors %zu, string blocks %zu, all %zu bytes\n", total / 1024,
              floor.tags / records, floor.nodes / records, floor.vectors / records, floor.strings / records,
              total / records);
  return 0;
}

int Touch(size_t kib) {
  const size_t bytes = kib * 1024;
  const auto begin = std::chrono::steady_clock::now();
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return 1;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < bytes; i += page) static_cast<volatile char*>(at)[i] = 1;
  munmap(at, bytes);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
  std::printf("%.1f\n", took.count());
  return 0;
}

// Work a fixed number of times, without the timing loop: the difference between two round
// counts under perf stat is the cost of the parses alone.
int UriRounds(const std::string& who, int rounds) {
  const UriInputs inputs;
  CURLU* handle = curl_url();
  for (int round = 0; round < rounds; ++round) {
    if (who == "ours") {
      ParseUrisOurs(inputs);
    } else if (!ParseUrisCurl(handle, inputs)) {
      curl_url_cleanup(handle);
      return 1;
    }
  }
  curl_url_cleanup(handle);
  return 0;
}

// Reads a document ROUNDS times, as text or in its binary form, without the timing loop, for
// counting cycles and instructions per read the same way.
int ReadRounds(const std::string& form, const std::string& path, int rounds) {
  const std::string text = Slurp(path);
  const std::string document = form == "binary" && text.compare(0, 4, "BXML") != 0 ? BinaryOf(text) : text;
  for (int round = 0; round < rounds; ++round) {
    if (!ParseOurs(document)) return 1;
  }
  return 0;
}

int WriteBinary(const std::string& path, const std::string& out) {
  const std::string binary = BinaryOf(Slurp(path));
  if (binary.empty()) return 1;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(binary.data(), static_cast<std::streamsize>(binary.size()));
  return file.good() ? 0 : 1;
}

double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Our text and binary reads of one tree, each form's decoding alone and the peers' reads of the
// text, measured in turns: one
// read of each per round, in an order that turns every round, in one process whose heap both
// inputs were loaded into alike. A large tree is mostly fresh memory, which on a virtual machine
// costs the kernel twenty to sixty times more once it has been free for a second or so (the host
// took it back) than just after it was freed; reads of both forms in turns meet the same
// conditions, where runs of one reader a second at a time each met their own (a run of ours after
// one of expat, which takes no such memory, paid for most of the tree's memory anew). What the other work
// of a shared machine does to a read (its stalls, its share of the caches and of the memory's
// bandwidth) only adds, and weighs on the two forms unlike: the least time of each, over rounds
// that met the same moments, is the read the machine disturbed least, and varied from run to run
// by less than a tenth where the medians varied by a sixth.
int Paired(const std::string& path, const std::string& binary_path, double seconds) {
  const std::string text = Slurp(path);
  const std::string binary = Slurp(binary_path);
  struct Work {
    const char* name;
    bool (*run)(const std::string&);
    const std::string* input;
    std::vector<double> ms;
    std::vector<long> faults;
  };
  std::vector<Work> works = {{"text", ParseOurs, &text, {}, {}},     {"tokens", ScanOurs, &text, {}, {}},
                             {"expat", ParseExpat, &text, {}, {}},   {"pugixml", ParsePugixml, &text, {}, {}},
                             {"binary", ParseOurs, &binary, {}, {}}, {"events", DecodeBinary, &binary, {}, {}}};
  // One unmeasured round brings the heap and the kept blocks to the state every later read finds.
  for (Work& work : works) {
    if (!work.run(*work.input)) return 1;
  }
  constexpr size_t kMinRounds = 5;
  constexpr size_t kMaxRounds = 100000;
  const double begin = CpuMs();
  for (size_t round = 0; round < kMaxRounds && (round < kMinRounds || CpuMs() - begin < seconds * 1e3); ++round) {
    for (size_t i = 0; i < works.size(); ++i) {
      Work& work = works[(round + i) % works.size()];
      const long faults = MinorFaults();
      const double start = CpuMs();
      if (!work.run(*work.input)) return 1;
      work.ms.push_back(CpuMs() - start);
      work.faults.push_back(MinorFaults() - faults);
    }
  }
  for (Work& work : works) {
    std::sort(work.ms.begin(), work.ms.end());
    std::sort(work.faults.begin(), work.faults.end());
    std::printf("%s %.3f %ld %zu\n", work.name, work.ms.front(), work.faults[work.faults.size() / 2],
                work.input->size());
  }
  return 0;
}

// Both parsers over all the URLs in turns: one pass of each per round, in an order that turns
// every round. The core this runs on is shared with the rest of the machine's work, and its
// speed for either parser now and then changed by half for seconds at a time (1.4 or 2.8 million
// URLs a second); three runs of a second each, interleaved at random, met such spells apart, and
// the ratio read from 0.68 to 1.57 where it was 0.93. Passes in turns meet the same spells;
// prints per parser the median and the least CPU ms of a pass and the URLs of one pass.
int UriPaired(double seconds) {
  const UriInputs inputs;
  CURLU* handle = curl_url();
  std::vector<double> ms[2];
  // One unmeasured pass of each brings the heap and curl's handle to the state the rest find.
  ParseUrisOurs(inputs);
  bool refused = !ParseUrisCurl(handle, inputs);
  constexpr size_t kMinRounds = 5;
  constexpr size_t kMaxRounds = 100000;
  const double begin = CpuMs();
  for (size_t round = 0; !refused && round < kMaxRounds && (round < kMinRounds || CpuMs() - begin < seconds * 1e3);
       ++round) {
    for (size_t i = 0; i < 2 && !refused; ++i) {
      const size_t who = (round + i) % 2;  // 0: ours, 1: curl
      const double start = CpuMs();
      if (who == 0) {
        ParseUrisOurs(inputs);
      } else {
        refused = !ParseUrisCurl(handle, inputs);
      }
      ms[who].push_back(CpuMs() - start);
    }
  }
  curl_url_cleanup(handle);
  if (refused) return 1;
  const char* names[2] = {"ours", "curl"};
  for (size_t who = 0; who < 2; ++who) {
    std::sort(ms[who].begin(), ms[who].end());
    std::printf("%s %.4f %.4f %zu\n", names[who], ms[who][ms[who].size() / 2], ms[who].front(), inputs.urls.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return Peak(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) return PrintFloor(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--touch") == 0) return Touch(std::strtoul(argv[2], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "--uri") == 0) return UriRounds(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--uri-paired") == 0) return UriPaired(std::strtod(argv[2], nullptr));
  if (argc == 5 && std::strcmp(argv[1], "--read") == 0) return ReadRounds(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "--binary") == 0) return WriteBinary(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--paired") == 0)
    return Paired(argv[2], argv[3], std::strtod(argv[4], nullptr));
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
