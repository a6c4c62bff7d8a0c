/*
 * Feeds hand-written XML replies to the status check and the reply parsers and compares the
 * resulting fields, error codes and logged warnings. Reply wraps a data fragment in the envelope,
 * StatusOf runs the status check and hands its outcome on as a value, and CodeOf reduces a call to
 * its error code, so a table of inputs can be checked in one loop. Expected codes are written as
 * numbers rather than by constant name, so a changed constant in the headers shows up as a failure
 * here.
 */
#include "account_control/account_replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "account_control/status_mapping.h"
#include "core/common/message_table.h"
#include "core/common/testing/logging_double.h"
#include "xml_rpc/method_call_reply.h"

namespace {

using AccountControl::ParseAccountInfoReply;
using Ostro::Rpc::MethodCallReply;

std::string N(const Common::String& s) { return Common::ToStdString(s); }
Common::String U(const std::string& s) { return Common::ToString(s); }

// Empty data leaves the Data element out altogether, which is how the tests build a reply without
// one. The fragment goes in unescaped, so an ampersand has to be given in its XML entity form.
MethodCallReply Reply(const std::string& data, const std::string& status = "OK") {
  return MethodCallReply("<R><Status>" + status + "</Status><Description>d</Description>" +
                         (data.empty() ? "" : "<Data>" + data + "</Data>") + "</R>");
}

// Gives 0 when the call returns normally. Other exception types pass through and fail the test.
unsigned int CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Produces the status argument the parsers expect: a default Error for an accepted status,
// otherwise the one CheckReplyStatus threw.
Common::Error StatusOf(const MethodCallReply& reply) {
  try {
    AccountControl::CheckReplyStatus(reply);
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

// The whole word has to match apart from case: "OK X" is not taken for "OK" and gets the
// unknown-word code.
TEST(AccountStatus, WordsMapCaseInsensitivelyAndUnknownWordsFail) {
  struct Case {
    const char* word;
    unsigned int code;
  } cases[] = {
      {"OK", 0},
      {"ok", 0},
      {"Valid", 0},
      {"OK X", 0x1EB0001},
      {"Exists", 0x1EB0003},
      {"AccountDisabled", 0x1EB0004},
      {"BADCREDENTIALS", 0x1EB0014},
      {"badCredentials", 0x1EB0014},
      {"EmailInvalid", 0x1EB0015},
      {"Error", 0x1EB0016},
      {"ServerError", 0x1EB0002},
      {"MissingRegionalServer", 0x1EB0017},
      {"EmptyRegionalServer", 0x1EB0017},
      {"BadArguments", 0x1EB0032},
      {"Sunspots", 0x1EB0001},
  };
  for (const Case& c : cases) {
    const Common::Error e = StatusOf(Reply("", c.word));
    EXPECT_EQ(e.Code(), c.code) << c.word;
    // An accepted word throws nothing, so there is no Status or Description to compare.
    if (c.code == 0) continue;
    Common::String upper = U(c.word);
    (void)Common::ConvertToUpperCase(upper);
    // The error keeps the word in upper case however the server wrote it, so badCredentials is
    // expected as BADCREDENTIALS.
    EXPECT_EQ(N(e.GetWString("Status")), N(upper)) << c.word;
    EXPECT_EQ(N(e.GetWString("Description")), "d") << c.word;
  }
  // Unknown words borrow the text of ServerError; the code, not the text, tells the two apart.
  EXPECT_EQ(N(StatusOf(Reply("", "Sunspots")).Text()), "Internal error on the server.");
  EXPECT_EQ(StatusOf(Reply("", "MissingRegionalServer")).Text(), StatusOf(Reply("", "EmptyRegionalServer")).Text());
}

// Both conversions go through the one static mapper, whose creation is under a lock. Each thread
// writes its own Error, and both joins have to come before the reads.
TEST(AccountStatus, FirstFailuresOnTwoThreadsShareOneMapper) {
  Common::Error a, b;
  std::thread t1([&] { a = StatusOf(Reply("", "Exists")); });
  std::thread t2([&] { b = StatusOf(Reply("", "Exists")); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.Code(), 0x1EB0003u);
  EXPECT_EQ(b.Code(), 0x1EB0003u);
}

// The odd values each test a rule: the tariff id is 2^32 + 1, month 13 is past the end of the
// year, and one date has letters after it. There is no ExpireTimeUTC, which a later test inserts.
const char kSubscription[] =
    "<Subscription><CloudkeepTariffId>4294967297</CloudkeepTariffId><Name>N</Name><Quota>5</Quota>"
    "<Type>monthly</Type><Expire>2027-13-02</Expire><ExpirationFullAccess>2027-01-02xyz</"
    "ExpirationFullAccess>"
    "<ExpirationReadOnly>2027-01-03</ExpirationReadOnly><RecurringBillingStatus>HLD</"
    "RecurringBillingStatus>"
    "<SubscriptionStatus>EXPIRED_READ_ONLY_MODE</SubscriptionStatus></Subscription>";

TEST(AccountReplies, AccountInfoFieldsAndDefaults) {
  const auto info = ParseAccountInfoReply(Reply(kSubscription), Common::Error());
  EXPECT_EQ(info.Subscription.Id, 1);  // the low 32 bits
  EXPECT_EQ(info.Subscription.Quota, 5368709120ull);
  EXPECT_EQ(info.Subscription.Type, AccountControl::TariffMonthly);
  EXPECT_EQ(info.Subscription.RecurringBillingStatus, AccountControl::BillingHeld);
  EXPECT_EQ(info.Subscription.SubscriptionStatus, AccountControl::SubscriptionExpiredReadOnly);
  // No time of day: 23:59:59; month 13 carries into the next year.
  EXPECT_EQ(info.Subscription.Expire.GetYear(), 2028);
  EXPECT_EQ(info.Subscription.Expire.GetMonth(), 1);
  EXPECT_EQ(info.Subscription.Expire.GetHour(), 23);
  // The trailing xyz is ignored and 2027-01-02 is still read.
  EXPECT_EQ(info.Subscription.ExpirationFullAccess.GetDay(), 2);
  EXPECT_TRUE(info.Subscription.ExpirationReadOnly.IsValid());
  EXPECT_EQ(info.DaysUntilDestruct, -1);
  EXPECT_EQ(info.PollingInterval, -1);
  EXPECT_FALSE(info.UserInteractionRequired);

  // Without CloudkeepTariffId the other subscription elements are not required and the defaults
  // stay. An id on its own, in contrast, fails with 0x1E70006 in AccountInfoFailures.
  const auto bare = ParseAccountInfoReply(Reply("<Subscription><Name>x</Name></Subscription>"), Common::Error());
  EXPECT_EQ(bare.Subscription.Id, -1);
  EXPECT_EQ(bare.Subscription.SubscriptionStatus, AccountControl::SubscriptionExpired);
  EXPECT_EQ(bare.Subscription.RecurringBillingStatus, AccountControl::BillingOther);
  EXPECT_FALSE(bare.Subscription.Expire.IsValid());
}

TEST(AccountReplies, BadTimeOfDayWarnsOnceAndGivesMidnight) {
  // Calls recorded by earlier tests would upset the count of one below.
  LoggingDouble::Reset();
  std::string data = kSubscription;
  // Inserting before the closing tag makes the time a sibling of the dates it applies to.
  data.insert(data.find("</Subscription>"), "<ExpireTimeUTC>noon</ExpireTimeUTC>");
  const auto info = ParseAccountInfoReply(Reply(data), Common::Error());
  EXPECT_EQ(info.Subscription.ExpirationFullAccess.GetHour(), 0);
  // One warning is expected although the subscription holds three dates. ASSERT_EQ leaves the test
  // on a mismatch, so index 0 below is not read from an empty list.
  ASSERT_EQ(LoggingDouble::Calls().size(), 1u);
  EXPECT_EQ(LoggingDouble::Calls()[0].message, "Failed to parse time value: noon");
  EXPECT_EQ(LoggingDouble::Calls()[0].channel, "hx-rpc-client");
  EXPECT_EQ(LoggingDouble::Calls()[0].level, 3);
}

// A missing Subscription is a format error, a negative day count and a non-numeric id are number
// errors, and an id without its companion elements gives the code for an absent element.
TEST(AccountReplies, AccountInfoFailures) {
  struct Case {
    std::string data;
    unsigned int code;
  } cases[] = {
      {"<Other/>", 0x1EB00C9},
      {std::string(kSubscription) + "<DaysUntilDestruct>-3</DaysUntilDestruct>", 0x1EB00CA},
      {"<Subscription><CloudkeepTariffId>1</CloudkeepTariffId><SubscriptionStatus>ACTIVE</"
       "SubscriptionStatus>"
       "<Name>N</Name><Quota>1</Quota><Expire>2027</Expire><ExpirationFullAccess>2027-1-1</"
       "ExpirationFullAccess>"
       "</Subscription>",
       0x1EB00C9},
      {"<Subscription><CloudkeepTariffId>x</CloudkeepTariffId></Subscription>", 0x1EB00CA},
      {"<Subscription><CloudkeepTariffId>1</CloudkeepTariffId></Subscription>", 0x1E70006},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)ParseAccountInfoReply(Reply(c.data), Common::Error()); }), c.code) << c.data;
  }
  // Zero days passes, where the -3 above is refused.
  std::string zero = std::string(kSubscription) + "<DaysUntilDestruct>0</DaysUntilDestruct>";
  EXPECT_EQ(ParseAccountInfoReply(Reply(zero), Common::Error()).DaysUntilDestruct, 0);
}

TEST(AccountReplies, RefusalsAreRefinedOnlyForTheWrongAccountType) {
  // The outer status refuses the call with 0x1EB0004, and the Status inside Data narrows it to
  // 0x1EB0007.
  const auto wrongType = Reply("<Status>IncorrectAccountType</Status>", "AccountDisabled");
  EXPECT_EQ(CodeOf([&] { (void)ParseAccountInfoReply(wrongType, StatusOf(wrongType)); }), 0x1EB0007u);
  EXPECT_EQ(CodeOf([&] { (void)AccountControl::ParseGetRedirectReply(wrongType, StatusOf(wrongType)); }), 0x1EB0007u);
  // A different word inside Data leaves the status error as it was.
  const auto other = Reply("<Status>Other</Status>", "AccountDisabled");
  EXPECT_EQ(CodeOf([&] { (void)ParseAccountInfoReply(other, StatusOf(other)); }), 0x1EB0004u);
  const auto noData = Reply("", "AccountDisabled");
  EXPECT_EQ(CodeOf([&] { (void)ParseAccountInfoReply(noData, StatusOf(noData)); }), 0x1EB0004u);
  // The two parsers differ when Data is absent: account info throws the status error, while the
  // redirect parser reports the missing element instead.
  EXPECT_EQ(CodeOf([&] { (void)AccountControl::ParseGetRedirectReply(noData, StatusOf(noData)); }), 0x1E70006u);
}

TEST(AccountReplies, DatacenterListSkipsBadEntriesAndKeepsOrder) {
  // B has no digits in its distance, C has an empty URL and D has the wrong element name, so A, E
  // and F remain.
  const std::string data =
      "<DataCenters>"
      "<DataCenter><Name>A</Name><URL>u</URL><Distance>15</Distance><Status>Active</Status><Id>1</"
      "Id><Country>ZZ</Country></DataCenter>"
      "<DataCenter><Name>B</Name><URL>u</URL><Distance>-</Distance><Status>Active</Status><Id>2</"
      "Id><Country>DE</Country></DataCenter>"
      "<DataCenter><Name>C</Name><URL></URL><Distance>1</Distance><Status>Active</Status><Id>3</"
      "Id><Country>DE</Country></DataCenter>"
      "<Other><Name>D</Name></Other>"
      "<DataCenter><Name>E</Name><URL>u</URL><Distance>-15</Distance><Status>Gone</Status><Id>5</"
      "Id><Country>de</Country><CountryName>Deutschland</CountryName></DataCenter>"
      "<DataCenter><Name>F</Name><URL>u</URL><Distance>0</Distance><Status>Inactive</Status><Id>6</"
      "Id><Country>xx</Country></DataCenter>"
      "</DataCenters>";
  const auto list = AccountControl::ParseGetDatacentersReply(Reply(data));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(N(list[0].Name), "A");
  // A sent no CountryName, but ZZ has a display name of its own, so the raw code is not shown.
  EXPECT_EQ(N(list[0].CountryName), "Unknown Region");
  EXPECT_EQ(list[0].Distance, 15);
  EXPECT_EQ(N(list[1].Name), "E");
  EXPECT_EQ(list[1].Distance, -15);
  EXPECT_EQ(list[1].Status, AccountControl::DatacenterOther);
  // Lower-case de is not found as a territory code, so the reply's own CountryName is used.
  EXPECT_EQ(N(list[1].CountryName), "Deutschland");
  // With neither a known code nor a CountryName, the code itself comes back.
  EXPECT_EQ(N(list[2].CountryName), "xx");
  // A reply without a DataCenters element gives an empty list rather than an error.
  EXPECT_TRUE(AccountControl::ParseGetDatacentersReply(Reply("<Nothing/>")).empty());
}

TEST(AccountReplies, CountryNames) {
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {{"AC", "Ascension Island"}, {"AN", "Netherlands Antilles"}, {"CI", "C\xC3\xB4te d\xE2\x80\x99Ivoire"},
               {"XK", "Kosovo"},           {"HK", "Hong Kong SAR China"},  {"VC", "St. Vincent & Grenadines"},
               {"EA", "Ceuta and Melilla"}};
  // The fallback is empty, so a code missing from the table would come back as the code itself.
  // The expected strings are UTF-8.
  for (const Case& c : cases) EXPECT_EQ(N(AccountControl::GetLocalizedCountryName(U(c.code), U(""))), c.name);
}

TEST(AccountReplies, RedirectAndItsFailures) {
  const auto ok = AccountControl::ParseGetRedirectReply(
      Reply("<Url>https://reg.test/x?cipher=!!&amp;cipher=second</Url><WebRestoreHost>w</"
            "WebRestoreHost>"),
      Common::Error());
  EXPECT_EQ(N(ok.Host), "reg.test");
  EXPECT_EQ(ok.Port, 443);
  // The first cipher parameter wins, and each of its two exclamation marks becomes a carriage
  // return.
  EXPECT_EQ(N(ok.ClientId), "\r\r");
  struct Case {
    const char* data;
    unsigned int code;
  } cases[] = {
      {"<Url>https://reg.test/?a=1</Url><WebRestoreHost>w</WebRestoreHost>", 0x1EB01FF},
      {"<Url>https://reg.test/?cipher=c</Url><WebRestoreHost></WebRestoreHost>", 0x1EB01FF},
      {"<Url>https://reg.test/?cipher=c</Url>", 0x1E70006},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)AccountControl::ParseGetRedirectReply(Reply(c.data), Common::Error()); }), c.code)
        << c.data;
  }
}

TEST(AccountReplies, CreateAccountAndLink) {
  // Blanks around the number are allowed.
  EXPECT_EQ(AccountControl::ParseCreateAccountReply(Reply("<AccountId> 77 </AccountId>")), 77u);
  // A minus sign is refused, not wrapped round to a large unsigned id.
  EXPECT_EQ(CodeOf([] { (void)AccountControl::ParseCreateAccountReply(Reply("<AccountId>-1</AccountId>")); }),
            0x1EB00C8u);
  EXPECT_EQ(N(AccountControl::ParseGetLoginLinkReply(Reply("<Link>https://l/?a=1&amp;b</Link>"))), "https://l/?a=1&b");
}

}  // namespace
