/*
 * Keeps one set of ICU number formatters, divisors in powers of 1024 and a code page name.
 * InitStdConverters drops the old set, fills a new one aside and publishes it last;
 * DeleteStdConverters frees it. Neither takes a lock, so callers must keep them from overlapping.
 */
#include "core/common/std_converters.h"

#include <unicode/decimfmt.h>
#include <unicode/numfmt.h>
#include <unicode/ucnv.h>

#include <clocale>
#include <memory>
#include <string>

#include "core/common/message_table.h"

namespace {

struct NumberFormatters {
  std::unique_ptr<icu::NumberFormat> number;
  std::unique_ptr<icu::NumberFormat> percent;
  std::unique_ptr<icu::NumberFormat> fraction[4];  // at most 0, 1, 2 and 3 fraction digits
  UConverter* converters[3] = {nullptr, nullptr, nullptr};
  std::string codePage;
  double divisors[5] = {1.0, 1024.0, 1048576.0, 1073741824.0, 1099511627776.0};
  double thresholds[5] = {};

  // The converters are raw ICU handles that no smart pointer closes; empty slots are skipped.
  ~NumberFormatters() {
    for (UConverter*& converter : converters) {
      if (converter != nullptr) ucnv_close(converter);
      converter = nullptr;
    }
  }
};

std::unique_ptr<NumberFormatters> g_formatters;

}  // namespace

void InitStdConverters(const char*, const char*) {
  g_formatters.reset();
  auto holder = std::make_unique<NumberFormatters>();
  std::setlocale(LC_ALL, "");
  UErrorCode status = U_ZERO_ERROR;
  holder->number.reset(icu::NumberFormat::createInstance(status));
  holder->percent.reset(icu::NumberFormat::createPercentInstance(status));
  for (int digits = 0; digits < 4; ++digits) {
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
    // Without a DecimalFormat from ICU the slot stays null, so test it before use.
    if (auto* decimal = dynamic_cast<icu::DecimalFormat*>(format.get())) {
      decimal->setMaximumFractionDigits(digits);
      holder->fraction[digits] = std::move(format);
    }
  }
  // For the divisor 1024 this gives 999 * 1024 = 1022976.
  for (int i = 0; i < 5; ++i) holder->thresholds[i] = 999.0 * holder->divisors[i];
  holder->codePage = GetNarrowTextFromMessageFile(TEXT_DEFAULT_DOS_CODE_PAGE);
  g_formatters = std::move(holder);
}

void DeleteStdConverters() { g_formatters.reset(); }
