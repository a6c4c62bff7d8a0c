/*
 * Checks how replies are parsed and refused, how errors carry their fields, how status words map
 * to codes and how credentials are masked in text. Replies are literal strings given straight to
 * MethodCallReply, so no connection is needed. Refused ones go through a helper that catches the
 * error for comparison by code, cause and field.
 */
#include "xml_rpc/method_call_reply.h"

#include <gtest/gtest.h>

#include "xml_rpc/rpc_errors.h"
#include "xml_rpc/trace_mask.h"

namespace {

using Ostro::Rpc::MethodCallReply;

std::string N(const Common::String& s) { return Common::ToStdString(s); }

// When nothing is thrown the result is a default error, so it is the comparison of codes in the
// caller that notices a reply accepted by mistake.
Common::Error Refusal(const std::string& text) {
  try {
    MethodCallReply reply(text);
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

TEST(RequestReply, DoctypeTextsAreRemovedWherEverTheyStand) {
  // The doctype stands before the XML declaration, after it and behind the root element, so all
  // three must go before parsing. The lower-case status also shows that the comparison ignores
  // case.
  MethodCallReply reply(
      "<!DOCTYPE RequestRPC><?xml version=\"1.0\"?>\n<!DOCTYPE RequestRPC><R><Status>valid</Status>"
      "<Description>fine</Description><Data><A>1</A></Data></R><!DOCTYPE RequestRPC>");
  EXPECT_TRUE(reply.IsSuccessReply());
  EXPECT_EQ(N(reply.GetMethodCallResult().Status), "VALID");
  EXPECT_EQ(N(reply.GetMethodCallResult().Description), "fine");
  EXPECT_EQ(N(Ostro::Rpc::StringFromTag(reply.Reply(), "A")), "1");
  // The text as received, untouched.
  EXPECT_EQ(reply.GetReplyText().rfind("<!DOCTYPE RequestRPC>"), reply.GetReplyText().size() - 21);
}

TEST(RequestReply, RefusedReplies) {
  // A zero cause means the error was thrown directly, not wrapped, and a null mandatory skips the
  // field checks. Status is read first, so Description is reported missing only when Status is
  // present. In the last case a Status inside Data does not count, as only direct children of the
  // root are searched.
  struct Case {
    const char* text;
    unsigned int code;
    unsigned int cause;
    const char* mandatory;
  } cases[] = {
      {"", 0x1E70002, 0x1E70005, nullptr},
      {"not xml at all", 0x1E70002, 0x1E70005, nullptr},
      {"<R><Status>OK</Status></R>", 0x1E70006, 0, "Description"},
      {"<R><Description>x</Description><Data><Status>OK</Status></Data></R>", 0x1E70006, 0, "Status"},
  };
  for (const Case& c : cases) {
    const Common::Error e = Refusal(c.text);
    EXPECT_EQ(e.Code(), c.code) << c.text;
    EXPECT_EQ(e.Cause().Code(), c.cause) << c.text;
    if (c.mandatory != nullptr) {
      EXPECT_STREQ(e.GetAString("MandatoryTag"), c.mandatory) << c.text;
      EXPECT_STREQ(e.GetAString("ParentTag"), "R") << c.text;
    }
  }
}

TEST(RequestReply, ReplyWithoutDataStillTellsItsStatus) {
  // The Data here sits inside X and is not a direct child of the root, so the reply counts as
  // having none.
  MethodCallReply reply("<R><Status>Nope</Status><Description>d</Description><X><Data/></X></R>");
  EXPECT_FALSE(reply.IsSuccessReply());
  EXPECT_EQ(N(reply.GetMethodCallResult().Status), "NOPE");
  try {
    (void)reply.Reply();
    // Reached only when Reply() returns instead of throwing.
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x1E70006u);
  }
  // A null parent gives the fallback here, while StringFromTag throws for it.
  EXPECT_EQ(N(Ostro::Rpc::StringFromTagOpt(nullptr, "A", Common::ToString("dflt"))), "dflt");
}

TEST(RequestReply, ErrorKindsAndSuccessForCodeZero) {
  const Ostro::Rpc::MethodCallResult result{Common::ToString("EXPIRED"), Common::ToString("late")};
  const Common::Error rpc = Ostro::Rpc::MakeZentrikRpcError(COMMON_LINE_TAG, 0x1EB0006, nullptr, result);
  EXPECT_STREQ(rpc.GetFieldList(), "Status,Description,$module");
  EXPECT_EQ(N(rpc.GetWString("Description")), "late");
  // Code zero yields a success value even though a failing status is passed along.
  EXPECT_TRUE(Ostro::Rpc::MakeZentrikRpcError(COMMON_LINE_TAG, 0, nullptr, result).IsSuccess());
  EXPECT_TRUE(Ostro::Rpc::MakeInvalidReplyError(COMMON_LINE_TAG, 0, nullptr, {}, {}).IsSuccess());
  const Common::Error ulxr = Ostro::Rpc::MakeUlxrExceptionError(COMMON_LINE_TAG, 0x1E70001, nullptr, -32400, "why");
  // 65536 - 32400 is 33136, or 0x8170, and the sign fills the upper 48 bits with ones.
  EXPECT_EQ(ulxr.GetNumber("ulxrErrorCode"), 0xFFFFFFFFFFFF8170ull);  // sign-extended
  EXPECT_STREQ(ulxr.GetAString("ulxrErrorText"), "why");
  EXPECT_STREQ(ulxr.GetFieldList(), "ulxrErrorCode,ulxrErrorText,$module");
  // A copy of the block (AddSuberror on a shared head) keeps its fields.
  Common::Error copy = rpc;
  copy.AddSuberror(ulxr);
  EXPECT_EQ(N(copy.GetWString("Status")), "EXPIRED");
  EXPECT_EQ(N(rpc.GetWString("Status")), "EXPIRED");
}

TEST(RequestReply, StatusMapperKeepsTheFirstRegistration) {
  struct Mapper : Ostro::Rpc::StatusMapper {
    Mapper() {
      // Both words become the key EXPIRED, so the second call adds nothing. A result of 0x1EB0099
      // would mean it replaced the first, and 0x1EB0001 that the lookup missed.
      AddStatus("Expired", 0x1EB0006, nullptr);
      AddStatus("EXPIRED", 0x1EB0099, nullptr);
    }
    Common::Error GetGenericError(const Common::LineTag& site, const Ostro::Rpc::MethodCallResult& r) override {
      return Ostro::Rpc::MakeZentrikRpcError(site, 0x1EB0001, nullptr, r);
    }
  } mapper;
  MethodCallReply reply("<R><Status>expired</Status><Description>d</Description></R>");
  // The reply says "expired"; its constructor upper-cases the word before the mapper sees it.
  EXPECT_EQ(mapper.ConvertStatus(COMMON_LINE_TAG, reply.GetMethodCallResult()).Code(), 0x1EB0006u);
}

TEST(TraceMask, CredentialsAreMasked) {
  // The mask is four characters whatever the length of the value, and an element that is never
  // closed is masked to the end of the text. In the fourth case the User element between two
  // passwords vanishes into one mask, while the password after the line break gets its own. In a
  // Url only the value of cipher is masked, up to the next &amp; or the closing tag; xcipher and a
  // cipher= inside Description stay.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<Password>abc</Password>", "<Password>XXXX</Password>"},
      {"a<Password>x\ny\r\nz</Password>b<Password>q</Password>",
       "a<Password>XXXX</Password>b<Password>XXXX</Password>"},
      {"<Password>cut off", "<Password>XXXX"},
      {"<Password>a</Password><User>u</User><Password>b</Password>\n<Password>c</Password>",
       "<Password>XXXX</Password>\n<Password>XXXX</Password>"},
      {"<Password>a</Password>\r<Password>b</Password>x", "<Password>XXXX</Password>\r<Password>XXXX</Password>x"},
      {"<Link>a</Link> <Link>b</Link>", "<Link>XXXX</Link> <Link>XXXX</Link>"},
      {"<Link>https://l/?t=1&amp;u=2</Link>", "<Link>XXXX</Link>"},
      {"<Url>https://r/p?a=1&amp;cipher=s3cr!t&amp;b=2</Url>", "<Url>https://r/p?a=1&amp;cipher=XXXX&amp;b=2</Url>"},
      {"<Url>https://r/p?cipher=abc</Url><Url>https://r/?xcipher=keep</Url>",
       "<Url>https://r/p?cipher=XXXX</Url><Url>https://r/?xcipher=keep</Url>"},
      {"<Description>cipher=stays</Description>", "<Description>cipher=stays</Description>"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ostro::Rpc::MaskCredentials(c.in), c.out) << c.in;
}

}  // namespace
