/*
 * Rewrites a template in place, one argument at a time. Each << turns its value into a UTF-16
 * string and calls ReplaceArguments, which finds the sections whose number equals counter_, splits
 * them with GetSection, hands the parts to the sub-format registered under the name and splices
 * the result in; then counter_ advances. Arguments must therefore be fed in the order of their
 * numbers. Sub-formats read numbers through ReadNumber, and SetCurrency cuts decimals without
 * rounding.
 */
#include "core/common/format_message.h"

#include <clocale>
#include <cstdio>

#include "core/common/message_table.h"
#include "core/common/number_text.h"

namespace Dader {

namespace {

// GetSection also accepts this as a position and leaves it unchanged, so one check after several
// calls catches a failure in an earlier one.
constexpr unsigned long kNotFound = static_cast<unsigned long>(-1);
constexpr unsigned short kQuote = 0xF800;
constexpr unsigned short kLessOrEqual = 0x2264;

// The unsigned cast keeps bytes above 0x7F from being sign-extended: 0xE9 becomes 0x00E9.
Common::String Units(const char* text) {
  Common::String out;
  for (; *text != '\0'; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

// The preset is the value for empty text; the choice format passes the largest number, so an empty
// argument equals an empty limit.
unsigned long long ReadNumber(const Common::String& text, unsigned long long preset) {
  unsigned long long value = preset;
  TextToNumber(value, text.c_str(), 10);
  return value;
}

// Appends the text part of a choice alternative when one of its operators matches.
void EvaluateChoice(const Common::String& argument, const Common::String& limitText, const Common::String& operators,
                    const Common::String& text, Common::String& result) {
  const unsigned long long value = ReadNumber(argument, ~0ull);
  const unsigned long long limit = ReadNumber(limitText, ~0ull);
  // Operators are alternatives and read from the limit to the argument: 1<some matches 5 because 1
  // < 5, and the pair <# after a limit of 1 matches values of 1 and above.
  for (unsigned short op : operators) {
    bool match = false;
    if (op == '#' || op == kLessOrEqual) {
      match = value == limit;
    } else if (op == '<') {
      match = value > limit;
    } else if (op == '>') {
      match = value < limit;
    }
    if (match) {
      result.append(text);
      return;
    }
  }
}

}  // namespace

SubformatBase::~SubformatBase() = default;

int SubformatSimple::DoFormat(const Common::String& argument, Common::String& result, Common::String&) {
  result.append(argument);
  return 0;
}

// Parses the alternatives in one pass and tests each when its bar or the end is reached. For
// 0#none|1<some and argument 5, the first gives limit 0, operator # and text none, and fails; the
// second gives limit 1, operator < and text some, which is appended.
int SubformatChoice::DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) {
  enum State { kLimit, kOperators, kText } state = kLimit;
  Common::String parts[3];  // limit, operators, text: indexed by the state
  bool quoting = false;
  for (unsigned short c : parameters) {
    if (c == kQuote) {
      quoting = !quoting;
      if (quoting && state == kOperators) state = kText;
      continue;
    }
    if (quoting) {
      parts[state].push_back(c);
      continue;
    }
    switch (c) {
      case ' ':
        // Blanks around the limit are dropped; after an operator a blank begins the text and is
        // kept.
        if (state != kLimit) {
          state = kText;
          parts[kText].push_back(c);
        }
        break;
      case '#':
      case '>':
      case kLessOrEqual:
        if (state == kText) {
          parts[kText].push_back(c);
        } else {
          state = kOperators;
          parts[kOperators].push_back(c);
        }
        break;
      case '<':
        if (state == kLimit) {
          state = kOperators;
          parts[kOperators].push_back(c);
        } else {
          state = kText;
          parts[kText].push_back(c);
        }
        break;
      case '|':
        if (state == kLimit) {
          parts[kLimit].push_back(c);
          break;
        }
        EvaluateChoice(argument, parts[kLimit], parts[kOperators], parts[kText], result);
        // Relies on result coming in empty, as ReplaceArguments passes it; a match with empty text
        // lets the search go on.
        if (!result.empty()) return 0;
        for (auto& part : parts) part.clear();
        state = kLimit;
        break;
      default:
        if (state == kOperators) state = kText;
        parts[state].push_back(c);
        break;
    }
  }
  EvaluateChoice(argument, parts[kLimit], parts[kOperators], parts[kText], result);
  return 0;
}

int SubformatBytesize::DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) {
  const unsigned long long bytes = ReadNumber(argument, 0);
  const unsigned long long decimals = ReadNumber(parameters, 0);
  static const TextFromMessageFile* const kUnits[] = {&TEXT_DADER_MARKUP_BYTES, &TEXT_DADER_MARKUP_KBYTES,
                                                      &TEXT_DADER_MARKUP_MBYTES, &TEXT_DADER_MARKUP_GBYTES,
                                                      &TEXT_DADER_MARKUP_TBYTES};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Past TB there is no unit: larger sizes are shown as a number of TB.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char printed[512];
  // For 1536 with one decimal, 1536 / 1024 prints as 1.500000 and is cut to 1.5 below. The largest
  // count, near 2^64, prints as 16777216.000000 and fits easily.
  std::snprintf(printed, sizeof printed, "%f", value);
  Common::String number = Units(printed);
  const Common::String point = Units(std::localeconv()->decimal_point);
  if (bytes < 1024 || decimals == 0) {
    // A byte count is always whole; without decimals the number is shown whole as well.
    const auto at = number.find(point);
    if (at != Common::String::npos) number.resize(at);
  } else {
    number = SetCurrency(number, decimals);
  }
  result.append(number);
  result.push_back(' ');
  result.append(GetTextFromMessageFile(*kUnits[unit]));
  return 0;
}

int SubformatCurrency::DoFormat(const Common::String& argument, Common::String& result, Common::String& parameters) {
  const unsigned long long decimals = ReadNumber(parameters, 0);
  result.append(decimals == 0 ? argument : SetCurrency(argument, decimals));
  return 0;
}

FormatMessage::FormatMessage(const unsigned short* pattern) {
  if (pattern != nullptr) text_.assign(pattern);
  registry_[Units("simple")] = new SubformatSimple;
  registry_[Units("choice")] = new SubformatChoice;
  registry_[Units("bytesize")] = new SubformatBytesize;
  registry_[Units("currency")] = new SubformatCurrency;
}

FormatMessage::~FormatMessage() {
  for (auto& [name, format] : registry_) delete format;
}

void FormatMessage::Register(const unsigned short* name, SubformatBase* format) {
  SubformatBase*& slot = registry_[Common::String(name)];
  // A new name finds a null slot, whose delete does nothing; registering the same pointer again
  // must not free it.
  if (slot != format) delete slot;
  slot = format;
}

FormatMessage& FormatMessage::operator<<(const unsigned short* argument) {
  Common::String text;
  if (argument != nullptr) text.assign(argument);
  return *this << std::move(text);
}

FormatMessage& FormatMessage::operator<<(Common::String argument) {
  ReplaceArguments(argument);
  // Advances even when no section matched, so each argument uses up one number.
  ++counter_;
  return *this;
}

FormatMessage& FormatMessage::operator<<(int argument) {
  char printed[16];
  std::snprintf(printed, sizeof printed, "%d", argument);
  return *this << ToWString<char*>(printed);
}

Common::String FormatMessage::GetSection(unsigned long& position) {
  if (position == kNotFound || position >= text_.size()) {
    position = kNotFound;
    return Common::String();
  }
  // The section has already ended: missing parts read as empty and position stays on the brace, so
  // {0} gets an empty name.
  if (text_[position] == '}') return Common::String();
  int depth = 0;
  for (unsigned long i = position + 1; i < text_.size(); ++i) {
    const unsigned short c = text_[i];
    // Falls through to the cut below: a comma outside nested braces ends a part, as the section's
    // closing brace does.
    if (c == ',' && depth == 0) {
    } else if (c == '{') {
      ++depth;
      continue;
    } else if (c == '}') {
      if (depth > 0) {
        --depth;
        continue;
      }
    } else {
      continue;
    }
    Common::String part = text_.substr(position + 1, i - position - 1);
    position = i;
    return part;
  }
  position = kNotFound;
  return Common::String();
}

void FormatMessage::ReplaceArguments(Common::String& argument) {
  unsigned long open = text_.find('{');
  while (open != Common::String::npos) {
    unsigned long position = open;
    const Common::String first = GetSection(position);
    if (position == kNotFound) return;
    unsigned long long number = 0;
    if (!TextToNumber(number, first.c_str(), 10) || static_cast<unsigned int>(number) != counter_) {
      // Another argument's section (or no section at all): its parameters are scanned too.
      open = text_.find('{', position + 1);
      continue;
    }
    Common::String name = GetSection(position);
    TrimString(name);
    if (name.empty()) name = Units("simple");
    Common::String parameters = GetSection(position);
    if (position == kNotFound) return;
    Common::String result;
    // An unknown name or a null sub-format leaves result empty, so the section disappears from the
    // text.
    const auto format = registry_.find(name);
    if (format != registry_.end() && format->second != nullptr) {
      format->second->DoFormat(argument, result, parameters);
    }
    Common::String text = text_.substr(0, open);
    text.append(result);
    const unsigned long resume = text.size();
    // Keeps what follows the delimiter that ended the parameters; with a fourth part that is a
    // comma, so {0,simple,a,b} given z becomes zb}.
    text.append(text_, position + 1, Common::String::npos);
    text_ = std::move(text);
    // What the argument brought in is never scanned again for the same argument.
    open = text_.find('{', resume);
  }
}

void TrimString(Common::String& text) {
  const auto first = text.find_first_not_of(u' ');
  if (first == Common::String::npos) {
    text.clear();
    return;
  }
  const auto last = text.find_last_not_of(u' ');
  text = text.substr(first, last - first + 1);
}

Common::String SetCurrency(Common::String text, unsigned long long digits) {
  const Common::String point = Units(std::localeconv()->decimal_point);
  const auto at = text.find(point);
  if (point.empty() || at == Common::String::npos) return text;
  // For 12.3456 and 1 digit, the point is at 2 and 1 < 5, so the size becomes 4: 12.3. Comparing
  // before adding keeps a huge digits from wrapping at + digits + 1.
  if (digits < text.size() - at) text.resize(at + digits + 1);
  return text;
}

template <>
Common::String ToWString<char*>(char* text) {
  return Units(text);
}

}  // namespace Dader
