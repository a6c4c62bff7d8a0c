/*
 * Builds the records of a ZIP archive in memory and writes them to an output, while counting the
 * bytes so that later records can point back at earlier ones. Each entry takes WriteLocalHeader,
 * then its data, which the caller sends to the output itself, then WriteLocalDataDescriptor with
 * the sizes and CRC. The entry list collected that way feeds WriteCentralDirectory, whose size and
 * offset feed WriteZipTail, so the calls must come in that order. Names pass through an ICU
 * converter for the archive's code page, and values too large for 32 bits switch a record to its
 * ZIP64 form.
 */
#include "core/file/zip/zip_format.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <zlib.h>

#include <ctime>

#include "core/common/byte_order.h"
#include "core/common/message_table.h"
#include "core/file/file_errors.h"

namespace FileZ::LowLevel {

namespace {

// Signatures are written low byte first, so 0x04034B50 becomes 50 4B 03 04 in the output, the
// letters "PK" and then 3 and 4.
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kDescriptorSignature = 0x08074B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr uint32_t kEndSignature = 0x06054B50;
// Serves both as the limit above which a record turns to ZIP64 and as the filler that tells
// readers to look in the ZIP64 fields.
constexpr uint64_t k32 = 0xFFFFFFFFu;
constexpr int64_t kWindowsEpochOffset = 116444736000000000LL;  // 1601 to 1970 in 100 ns

// Little-endian record under construction.
class Record {
 public:
  Record& U8(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  // Wider values are cut to the field, as the record layouts want them.
  Record& U16(uint32_t v) {
    Common::PutFixed16(bytes_, static_cast<uint16_t>(v));
    return *this;
  }
  Record& U32(uint64_t v) {
    Common::PutFixed32(bytes_, static_cast<uint32_t>(v));
    return *this;
  }
  Record& U64(uint64_t v) {
    Common::PutFixed64(bytes_, v);
    return *this;
  }
  // Appends the bytes with no length or terminator; the caller has to write the length in its own
  // field earlier in the record.
  Record& Bytes(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  const std::string& Data() const { return bytes_; }

 private:
  std::string bytes_;
};

// Converts to 100 ns units since 1601, where a millisecond is 10,000 units: 1700000000000 becomes
// 133444736000000000. Zero means an absent time and stays zero, since converting it would claim
// 1970-01-01.
uint64_t WindowsTime(int64_t milliseconds) {
  if (milliseconds == 0) return 0;
  return static_cast<uint64_t>(milliseconds * 10000 + kWindowsEpochOffset);
}

// The volume requests of split outputs; no output of this system answers them.
struct ioctl_volume_info {
  ioctl_argument head{IoctlCode("GVIN")};
  uint64_t start = 0;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = ~0ULL;
  uint32_t volume = 0xFFFFFFFFu;
};

struct ioctl_reserve_on_volume {
  ioctl_argument head{IoctlCode("RSOV")};
  uint64_t count = 0;
  uint8_t tail = 0;
};

}  // namespace

// --- the converter ---------------------------------------------------------------------------

CodepageConverter::CodepageConverter(const char* codepage) : converter_(nullptr), utf8_(false) {
  // ICU would take a null name as its own default converter, so the DOS default has to be put in
  // first.
  if (codepage == nullptr) codepage = GetNarrowTextFromMessageFile(TEXT_DEFAULT_DOS_CODE_PAGE);
  UErrorCode status = U_ZERO_ERROR;
  converter_ = ucnv_open(codepage, &status);
  if (U_FAILURE(status) || converter_ == nullptr) {
    throw FileErrors::Make(COMMON_LINE_TAG, FileErrors::kNotFound);
  }
  // Characters the code page lacks are written as escapes such as %U20AC. Without this callback
  // ICU would put a substitution character in their place, and different names could become equal.
  ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_ESCAPE, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    // A constructor that throws gets no destructor call, so the converter is closed here by hand.
    ucnv_close(converter_);
    converter_ = nullptr;
    throw FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
  }
  // Decides whether headers set the flag bit that declares names to be UTF-8.
  utf8_ = ucnv_getType(converter_) == UCNV_UTF8;
}

CodepageConverter::~CodepageConverter() {
  if (converter_ != nullptr) ucnv_close(converter_);
}

// Encodes a name into the archive's code page, replacing `out` on success and leaving it alone on
// failure. Although const, it resets and uses the shared ICU converter, so two threads must not
// call it on one object at once.
Common::Error CodepageConverter::EncodeString(std::string& out, const Common::String& name) const {
  // Four bytes per unit is a first guess, not a bound, because an escape takes six. One unmappable
  // character gets 5 bytes, overflows, and the loop retries with 10.
  std::string buffer(name.size() * 4 + 1, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    // Clears what an overflowing attempt or an earlier name left in the converter, so each
    // conversion starts from the beginning.
    ucnv_reset(converter_);
    int32_t length =
        ucnv_fromUChars(converter_, buffer.data(), static_cast<int32_t>(buffer.size()),
                        reinterpret_cast<const UChar*>(name.data()), static_cast<int32_t>(name.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    // The caller treats this code apart from output failures: an unencodable name does not end the
    // archive.
    if (U_FAILURE(status)) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCreate);
    buffer.resize(static_cast<size_t>(length));
    // The name ends at its first zero byte, if it has one. With none, find gives npos and the
    // assign below takes the whole buffer.
    size_t zero = buffer.find('\0');
    out.assign(buffer, 0, zero);
    return Common::Error();
  }
}

// --- DOS time --------------------------------------------------------------------------------

uint32_t DosDateTime(int64_t milliseconds) {
  // The date fills the upper 16 bits and the time the lower. Years count from 1980 in seven bits,
  // so the last one is 1980 + 127 = 2107. Times outside that range are clamped to these two
  // limits.
  constexpr uint32_t kEarliest = (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  constexpr uint32_t kLatest = (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  time_t seconds = static_cast<time_t>(milliseconds / 1000);
  // The fields are local time, so the same timestamp gives different bytes under another time zone
  // setting.
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return kEarliest;
  int year = local.tm_year + 1900;
  // Also catches an absent time: 0 falls around the start of 1970 and becomes the earliest date.
  if (year < 1980) return kEarliest;
  if (year > 2107) return kLatest;
  // Two-second resolution, rounded down: a leap second or second 59 must not become 60.
  uint32_t second = static_cast<uint32_t>(local.tm_sec > 59 ? 59 : local.tm_sec) / 2;
  // For 22:13:20 this gives 10 | 13 << 5 | 22 << 11 = 0xB1AA.
  uint32_t time = second | static_cast<uint32_t>(local.tm_min) << 5 | static_cast<uint32_t>(local.tm_hour) << 11;
  // Months count from 0 in tm but from 1 here. 2023-11-14 gives 14 | 11 << 5 | 43 << 9 = 0x576E.
  uint32_t date = static_cast<uint32_t>(local.tm_mday) | static_cast<uint32_t>(local.tm_mon + 1) << 5 |
                  static_cast<uint32_t>(year - 1980) << 9;
  return date << 16 | time;
}

// --- the formatter ---------------------------------------------------------------------------

ZipFormatter::ZipFormatter(CompressionLevel level, const char* codepage)
    : level_(level), converter_(std::make_shared<CodepageConverter>(codepage)) {}

// Asks the output which volume it is writing and where that volume starts. The answer arrives in
// the request structure, and callers read it only when `answered` is set, otherwise keeping volume
// 0 and offsets from the archive's start.
ZipFormatter::VolumeInfo ZipFormatter::AskVolume(o_file* out) {
  VolumeInfo info;
  if (out->HasError()) return info;  // a pending failure is not the request's to drop
  ioctl_volume_info request;
  out->IOCTL(request.head);
  if (out->HasError()) {
    static_cast<void>(out->GetError());  // an output that cannot say is treated as volume 0
    return info;
  }
  info.answered = true;
  info.start = request.start;
  info.volume = request.volume;
  return info;
}

// Returns the count it was given whether or not the output took the request. An error pending
// before the call stays with the output for the caller to find.
uint64_t ZipFormatter::ReserveSizeOnVolume(o_file* out, uint64_t count, bool tail) {
  if (out->HasError()) return count;
  ioctl_reserve_on_volume request;
  request.count = count;
  request.tail = tail ? 1 : 0;
  out->IOCTL(request.head);
  static_cast<void>(out->GetError());  // reserving is a hint: an output without volumes refuses
  return count;
}

// Writes through the output and moves offset_ on only after success, so offset_ stays the position
// for the next record. `error` is set on failure and otherwise untouched. Empty input succeeds
// without a write.
bool ZipFormatter::Put(o_file* out, const void* data, size_t size, Common::Error& error) {
  if (size == 0) return true;
  out->Write(data, size);
  if (out->HasError()) {
    error = out->GetError();
    return false;
  }
  offset_ += size;
  return true;
}

Common::Error ZipFormatter::WriteLocalHeader(o_file* out, ZippedItemData& entry) {
  ++total_entries_;
  if (out->HasError()) return out->GetError();
  VolumeInfo volume = AskVolume(out);
  uint64_t header_offset = offset_;
  uint32_t volume_number = 0;
  if (volume.answered) {
    // Header offsets count from the start of their volume, not of the whole archive.
    header_offset = offset_ - volume.start;
    volume_number = volume.volume;
    // The end record states the entries on its own volume, so the count restarts when the output
    // has moved to another one.
    if (volume_number != current_volume_) {
      entries_on_volume_ = 0;
      current_volume_ = volume_number;
    }
  }
  ++entries_on_volume_;
  // Written into the caller's entry, which is copied to the list below and read again for the
  // central directory.
  entry.volume = volume_number;
  entry.header_offset = header_offset;

  std::string name;
  if (Common::Error error = converter_->EncodeString(name, entry.name); !error.IsSuccess()) {
    return error;
  }
  // Only the offset can ask for ZIP64 here, as the data sizes are unknown until the descriptor.
  const bool zip64 = header_offset > k32;
  const uint32_t dos = DosDateTime(entry.modification_time);
  const bool stored = entry.is_directory || level_ == 0;
  ReserveSizeOnVolume(out, name.size() + 30, false);

  Record head;
  // Flag 0x0008 announces a descriptor after the data, which is why CRC and sizes are zero or
  // filler here; 0x0800 adds the UTF-8 mark. Version 45 is what ZIP64 requires of a reader. The
  // low half of `dos` is the time and goes before the date.
  head.U32(kLocalSignature)
      .U16(zip64 ? 45 : 10)
      .U16(converter_->IsUtf8() ? 0x0808 : 0x0008)
      .U16(stored ? 0 : 8)
      .U16(dos & 0xFFFF)
      .U16(dos >> 16)
      .U32(0)
      .U32(zip64 ? k32 : 0)
      .U32(zip64 ? k32 : 0)
      .U16(static_cast<uint32_t>(name.size()))
      .U16(zip64 ? 32 : 0);
  Common::Error error;
  if (!Put(out, head.Data().data(), head.Data().size(), error)) return error;
  if (!Put(out, name.data(), name.size(), error)) return error;
  if (zip64) {
    Record extra;
    // A tag and length of 4 bytes plus 28 bytes of body make the 32 announced in the header.
    extra.U16(0x0001).U16(28).U64(0).U64(0).U64(0).U32(0);
    if (!Put(out, extra.Data().data(), 4, error)) return error;
    if (!Put(out, extra.Data().data() + 4, 28, error)) return error;
  }
  // Added only once the whole header is out, so a failed one never reaches the central directory.
  // The descriptor call relies on this entry being the last in the list.
  entries_.push_back(entry);
  return Common::Error();
}

Common::Error ZipFormatter::WriteLocalDataDescriptor(o_file* out, uint32_t crc, int64_t compressed,
                                                     int64_t uncompressed) {
  if (entries_.empty()) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
  ZippedItemData& entry = entries_.back();
  // The data went to the output past Put, so its length is added here. Without it every later
  // offset would be too small: a 35-byte header and 5 data bytes must put this descriptor at 40.
  offset_ += static_cast<uint64_t>(compressed);
  entry.crc = crc;
  // Kept for the central header, which repeats the sizes and the CRC.
  entry.compressed_size = static_cast<uint64_t>(compressed);
  entry.uncompressed_size = static_cast<uint64_t>(uncompressed);
  // The compressed size counts too: stored or incompressible data can pass 4 GiB on its own.
  const bool zip64 = entry.uncompressed_size > k32 || entry.compressed_size > k32 || entry.header_offset > k32;
  Record record;
  // The record takes 16 bytes with 32-bit sizes and 24 with 64-bit ones.
  record.U32(kDescriptorSignature).U32(crc);
  if (zip64) {
    record.U64(entry.compressed_size).U64(entry.uncompressed_size);
  } else {
    record.U32(entry.compressed_size).U32(entry.uncompressed_size);
  }
  Common::Error error;
  if (out->HasError()) return out->GetError();
  // The return value is not needed, as Put leaves `error` successful unless the write failed.
  Put(out, record.Data().data(), record.Data().size(), error);
  return error;
}

Common::Error ZipFormatter::WriteCentralDirectory(o_file* out) {
  if (out->HasError()) return out->GetError();
  // The directory starts at the current position, so every descriptor has to be written by now. On
  // an output with volumes the offset is then made relative to the volume's start.
  central_offset_ = offset_;
  central_volume_ = 0;
  VolumeInfo volume = AskVolume(out);
  if (volume.answered) {
    central_volume_ = volume.volume;
    central_offset_ -= volume.start;
  }
  Common::Error error;
  for (const ZippedItemData& entry : entries_) {
    std::string name;
    error = converter_->EncodeString(name, entry.name);
    if (!error.IsSuccess()) return error;
    std::string utf8;
    // The block at the end of the record keeps the name in UTF-8, for characters the code page
    // could not hold.
    Common::ConvertToUtf8(utf8, entry.name.c_str(), entry.name.size());
    const bool zip64 = entry.uncompressed_size > k32 || entry.compressed_size > k32 || entry.header_offset > k32;
    const uint32_t dos = DosDateTime(entry.modification_time);
    // The 45 bytes are 36 for the time block and 9 for the Unicode-path block before its name;
    // ZIP64 adds 4 + 28. "a.txt" gives 45 + 5 = 50. This must equal what is appended below, or
    // readers lose their place in the directory.
    const uint32_t extra_length = 45 + static_cast<uint32_t>(utf8.size()) + (zip64 ? 32 : 0);
    // Folders carry no data, so they are stored whatever the level.
    const bool stored = entry.is_directory || level_ == 0;
    ReserveSizeOnVolume(out, 46 + name.size() + extra_length, false);

    Record record;
    record.U32(kCentralSignature)
        .U16(zip64 ? 45 : 10)
        .U16(zip64 ? 45 : 10)
        .U16(converter_->IsUtf8() ? 0x0808 : 0x0008)
        .U16(stored ? 0 : 8)
        .U16(dos & 0xFFFF)
        .U16(dos >> 16)
        .U32(entry.crc)
        .U32(zip64 ? k32 : entry.compressed_size)
        .U32(zip64 ? k32 : entry.uncompressed_size)
        .U16(static_cast<uint32_t>(name.size()))
        .U16(extra_length)
        .U16(0)
        .U16(zip64 ? 0xFFFF : (entry.volume & 0xFFFF))
        .U16(0)
        .U32(entry.is_directory ? 0x10 : entry.attributes)
        .U32(zip64 ? k32 : entry.header_offset)
        .Bytes(name);
    // One oversized value moves all four fields here, since the header above has filler in each of
    // them.
    if (zip64) {
      record.U16(0x0001)
          .U16(28)
          .U64(entry.uncompressed_size)
          .U64(entry.compressed_size)
          .U64(entry.header_offset)
          .U32(entry.volume);
    }
    // The length 32 covers 4 reserved bytes, an inner tag and size of 4, and three 8-byte times in
    // the order modification, access, creation.
    record.U16(0x000A)
        .U16(32)
        .U32(0)
        .U16(0x0001)
        .U16(24)
        .U64(WindowsTime(entry.modification_time))
        .U64(WindowsTime(entry.access_time))
        .U64(WindowsTime(entry.creation_time));
    // Taken over the code-page bytes, not the UTF-8 ones: a reader compares it with the header's
    // name and ignores the Unicode name when a tool has renamed the entry.
    const uint32_t name_crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
    record.U16(0x7075).U16(5 + static_cast<uint32_t>(utf8.size())).U8(1).U32(name_crc).Bytes(utf8);
    if (!Put(out, record.Data().data(), record.Data().size(), error)) return error;
    // Summed from the bytes actually written; the end record needs the total.
    central_size_ += record.Data().size();
  }
  return Common::Error();
}

Common::Error ZipFormatter::WriteZipTail(o_file* out, const std::string& comment) {
  if (out->HasError()) return out->GetError();
  // One value too large for the classic end record adds a ZIP64 record and a locator before it, 56
  // + 20 = 76 bytes.
  const bool zip64 = total_entries_ > 0xFFFF || central_size_ > k32 || central_offset_ > k32;
  ReserveSizeOnVolume(out, comment.size() + 22 + (zip64 ? 76 : 0), true);
  VolumeInfo volume = AskVolume(out);
  const uint32_t tail_volume = volume.answered ? volume.volume : 0;
  Common::Error error;
  bool ok = true;
  if (zip64) {
    // Noted before the write moves offset_, because the locator has to point at the start of this
    // record.
    const uint64_t record_offset = offset_;
    Record record;
    // The size field leaves out the signature and itself: 56 - 12 = 44.
    record.U32(kZip64EndSignature)
        .U64(44)
        .U16(45)
        .U16(45)
        .U32(tail_volume)
        .U32(central_volume_)
        .U64(entries_on_volume_)
        .U64(total_entries_)
        .U64(central_size_)
        .U64(central_offset_);
    ok = Put(out, record.Data().data(), record.Data().size(), error);
    if (ok) {
      Record locator;
      // The last field is the number of volumes, one more than the zero-based number of the last.
      locator.U32(kZip64LocatorSignature).U32(tail_volume).U64(record_offset).U32(tail_volume + 1);
      ok = Put(out, locator.Data().data(), locator.Data().size(), error);
    }
  }
  if (ok) {
    Record end;
    // Written in both forms, since readers look for this record first. In the ZIP64 case its
    // fields hold filler that sends them to the larger record. The comment must fit in 65,535
    // bytes, as its length is cut to 16 bits; CreateZipDirectory shortens it beforehand.
    end.U32(kEndSignature)
        .U16(zip64 ? 0xFFFF : tail_volume)
        .U16(zip64 ? 0xFFFF : central_volume_)
        .U16(zip64 ? 0xFFFF : entries_on_volume_)
        .U16(zip64 ? 0xFFFF : total_entries_)
        .U32(zip64 ? k32 : central_size_)
        .U32(zip64 ? k32 : central_offset_)
        .U16(static_cast<uint32_t>(comment.size()));
    // The comment follows only if the end record was written, and an empty one needs no write.
    ok = Put(out, end.Data().data(), end.Data().size(), error) && Put(out, comment.data(), comment.size(), error);
  }
  if (!ok) return error;
  return out->GetError();
}

}  // namespace FileZ::LowLevel
