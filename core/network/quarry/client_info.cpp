/*
 * Derives the account's identity from the one-line subject of its certificate. ExtractInfoFromCert
 * picks attributes out of the subject text, traces them, and then decides between the admin
 * client, a user with an unstructured name, and the "brand#user::subaccount" form of the common
 * name. IsValidBrand is the shared brand rule, also applied when a client is made.
 */
#include "core/network/quarry/client_info.h"

#include "core/common/error.h"
#include "core/common/message_table.h"
#include "core/common/number_text.h"
#include "core/network/quarry/trace.h"

namespace Quarry {

const Common::String ConsumerBrand;

namespace {

constexpr unsigned int kUnsupported = 0x4000E;

Common::String Wide(const char* text) {
  Common::String out;
  // The cast keeps bytes above 0x7F positive: 0xC3 becomes 0x00C3 and not 0xFFC3 by sign
  // extension.
  for (const char* p = text; *p != '\0'; ++p) out += static_cast<unsigned char>(*p);
  return out;
}

// Trace lines are narrow: each unit keeps its low byte, as the subject was widened from bytes.
std::string Low(const Common::String& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned short unit : text) out += static_cast<char>(unit & 0xFF);
  return out;
}

// The value of the first "attribute=" in the one-line subject, up to the next "/" or the end.
Common::String GetName(const Common::String& subject, const char* attribute) {
  // The key includes the "=", so in "/O=Org/CN=carol" the name "CN" yields "carol". A missing
  // attribute and an empty value both come back as an empty string.
  const Common::String key = Wide(attribute) + static_cast<unsigned short>('=');
  const size_t at = subject.find(key);
  if (at == Common::String::npos) return {};
  const size_t from = at + key.size();
  const size_t end = subject.find(static_cast<unsigned short>('/'), from);
  return subject.substr(from, end == Common::String::npos ? Common::String::npos : end - from);
}

[[noreturn]] void Unsupported() {
  throw Common::Error(COMMON_LINE_TAG, kUnsupported, GetTextFromMessageFile(TEXT_FILE_UNSUPPORTED));
}

}  // namespace

// Besides ConsumerBrand, the text must convert as a decimal number from 1 to 9999, so "abc", "0"
// and "10000" fail.
bool IsValidBrand(const Common::String& brand) {
  if (brand == ConsumerBrand) return true;
  unsigned long long number = 0;
  return TextToNumber(number, brand.c_str(), 10) && number >= 1 && number <= 9999;
}

ClientInfo ExtractInfoFromCert(const Network::CertificateObject& certificate) {
  const Common::String subject = certificate.GetSubject();
  Common::String commonName = GetName(subject, "CN");
  if (commonName.empty()) commonName = GetName(subject, "commonName");
  const Common::String unstructuredName = GetName(subject, "unstructuredName");
  const Common::String unstructuredAddress = GetName(subject, "unstructuredAddress");
  Common::String email = GetName(subject, "Email");
  if (email.empty()) email = GetName(subject, "emailAddress");

  Trace(COMMON_LINE_TAG, "Subject = '%s'", Low(subject).c_str());
  Trace(COMMON_LINE_TAG, "CommonName = '%s'", Low(commonName).c_str());
  Trace(COMMON_LINE_TAG, "UnstructuredName = '%s'", Low(unstructuredName).c_str());
  Trace(COMMON_LINE_TAG, "UnstructuredAddress = '%s'", Low(unstructuredAddress).c_str());
  Trace(COMMON_LINE_TAG, "Email = '%s'", Low(email).c_str());

  // Refused only after the traces above, so the log shows the subject that was turned down.
  if (commonName.empty()) Unsupported();

  const bool adminMode = commonName == Wide("Web access client");
  Common::String brand, user, subaccount;
  // An unstructured name takes precedence over a "#": with it, "12#bob" is the user as a whole and
  // no brand is checked. For the admin name, user and subaccount stay empty.
  if (!unstructuredName.empty()) {
    if (!adminMode) {
      user = commonName;
      subaccount = unstructuredName;
    }
  } else if (const size_t hash = commonName.find(static_cast<unsigned short>('#')); hash != Common::String::npos) {
    brand = commonName.substr(0, hash);
    // "#bob" has nothing before the "#" and is refused without asking IsValidBrand.
    if (brand.empty() || !IsValidBrand(brand)) Unsupported();
    const Common::String rest = commonName.substr(hash + 1);
    const size_t separator = rest.find(Wide("::"));
    // For "9999#u::" the rest is "u::" and the separator is at 1, so the user is "u" and the
    // subaccount starts at 3, the end of the text, and is empty. Without a "::" the separator is
    // npos and the user is the whole rest.
    user = rest.substr(0, separator);
    if (separator != Common::String::npos) subaccount = rest.substr(separator + 2);
  }

  Trace(COMMON_LINE_TAG, "Brand = '%s'", Low(brand).c_str());
  Trace(COMMON_LINE_TAG, "User = '%s'", Low(user).c_str());
  Trace(COMMON_LINE_TAG, "Subaccount = '%s'", Low(subaccount).c_str());
  Trace(COMMON_LINE_TAG, "Email = '%s'", Low(email).c_str());
  Trace(COMMON_LINE_TAG, "AdminMode = '%s'", adminMode ? "true" : "false");
  return ClientInfo(subaccount, brand, user, email, adminMode);
}

}  // namespace Quarry
