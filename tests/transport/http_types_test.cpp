#include "sdk/transport/http_types.h"

#include <gtest/gtest.h>

#include "sdk/base/sdk_errors.h"

namespace quorvel {
namespace {

struct HeaderCase {
  const char* label;
  std::string name;
  std::string value;
  const char* rejectedParameter;  // nullptr: accepted
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }
};

class AddHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(AddHeader, RefusesWhatCouldBreakTheHeaderBlock) {
  const HeaderCase& c = GetParam();
  HttpRequest request;
  if (!c.rejectedParameter) {
    request.AddHeader(c.name, c.value);
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, c.name);
    EXPECT_EQ(request.headers[0].value, c.value);
    return;
  }
  try {
    request.AddHeader(c.name, c.value);
    ADD_FAILURE() << "accepted";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.ParamName(), c.rejectedParameter);
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << "the value is never echoed";
  }
  EXPECT_TRUE(request.headers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddHeader,
    ::testing::Values(HeaderCase{"Plain", "X-API-KEY", "abc", nullptr},
                      HeaderCase{"EmptyValue", "X-Note", "", nullptr},
                      HeaderCase{"SpacesKept", "X-API-KEY", "  a b  ", nullptr},
                      HeaderCase{"Utf8Value", "X-Note", "caf\xC3\xA9", nullptr},
                      HeaderCase{"TabInValue", "X-Note", "a\tb", nullptr},
                      HeaderCase{"CrLf", "X-API-KEY", "secret\r\nX-Injected: 1", "value"},
                      HeaderCase{"LoneLf", "X-API-KEY", "secret\nX-Injected: 1", "value"},
                      HeaderCase{"LoneCr", "X-API-KEY", "secret\r", "value"},
                      HeaderCase{"Nul", "X-API-KEY", std::string("secret\0x", 8), "value"},
                      HeaderCase{"EmptyName", "", "v", "name"},
                      HeaderCase{"NameWithColon", "X-A:", "v", "name"},
                      HeaderCase{"NameWithSpace", "X A", "v", "name"},
                      HeaderCase{"NameWithLineBreak", "X-A\r\nX-B", "v", "name"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HttpHeaders, LookupsIgnoreAsciiCase) {
  HttpRequest request;
  request.AddHeader("X-Api-Key", "a");
  EXPECT_TRUE(request.HasHeader("x-api-key"));
  EXPECT_TRUE(request.HasHeader("X-API-KEY"));
  EXPECT_FALSE(request.HasHeader("X-API-KEYS"));

  HttpResponse response;
  response.headers = {{"Content-Type", "first"}, {"X-Other", "o"}, {"content-type", "last"}};
  EXPECT_EQ(response.Header("CONTENT-TYPE"), "last");
  EXPECT_EQ(response.Header("Missing"), std::nullopt);
}

struct DecodeCase {
  const char* label;
  std::optional<std::string> contentType;
  std::string bytes;
  std::string expected;
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }
};

class DecodeBody : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBody, FollowsTheCharsetParameter) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(DecodeHttpBody(c.bytes, c.contentType), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBody,
    ::testing::Values(DecodeCase{"NoContentType", std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
                      DecodeCase{"NoCharset", "application/json", "\xFF", "\xEF\xBF\xBD"},
                      DecodeCase{"Utf8Bom", "application/json", "\xEF\xBB\xBF{}", "{}"},
                      DecodeCase{"CharsetNameCase", "text/plain; CharSet=UTF-8", "caf\xC3\xA9",
                                 "caf\xC3\xA9"},
                      DecodeCase{"TruncatedUtf8", "text/plain; charset=utf-8", "ab\xC3", "ab\xEF\xBF\xBD"},
                      DecodeCase{"Latin1", "text/plain; charset=iso-8859-1", "\xE9\xFF", "\xC3\xA9\xC3\xBF"},
                      DecodeCase{"Latin1AmongParameters", "text/plain; format=flowed; charset=\"ISO-8859-1\"",
                                 "\xE9", "\xC3\xA9"},
                      DecodeCase{"Latin1KeepsBomBytes", "text/plain; charset=latin1", "\xEF", "\xC3\xAF"},
                      DecodeCase{"Ascii", "text/plain; charset=US-ASCII", "ok\x80", "ok\xEF\xBF\xBD"},
                      DecodeCase{"UnknownCharset", "text/plain; charset=shift_jis", "a\x82\xA0",
                                 "a\xEF\xBF\xBD\xEF\xBF\xBD"},
                      DecodeCase{"EmptyBody", "application/json", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quorvel
