/*
 * Checks the small helpers that other code builds on: printing and parsing durations, writing and
 * reading JSON, query strings, masking for output, and repair of broken UTF-8. The tests share no
 * state and need no set order. Most of them compare exact text, so a change in format, rounding or
 * key order shows up here first.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "base/duration.h"
#include "base/json.h"
#include "base/text.h"
#include "base/mask.h"

using namespace vorn;
using namespace std::chrono;

// Below one second a single unit is used, with a fraction if needed; from there on hours, minutes
// and seconds are combined. Hours are the largest unit, so 30 days print as 720h0m0s.
TEST(Duration, FormatLikeTheLogsPrintIt) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},         {999ns, "999ns"},    {1500ns, "1.5µs"},  {12ms, "12ms"},
      {1503ms, "1.503s"},  {720h, "720h0m0s"},  {90min, "1h30m0s"}, {61s + 500ms, "1m1.5s"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
  // 1502.6 ms is nearer to 1503, and 0.4 ms is nearer to 0.
  EXPECT_EQ(roundDuration(1502600us, 1ms), 1503ms);
  EXPECT_EQ(roundDuration(400us, 1ms), 0ms);
}

TEST(Duration, Parse) {
  EXPECT_EQ(parseDuration("720h"), nanoseconds(720h));
  EXPECT_EQ(parseDuration("1h30m"), nanoseconds(90min));
  EXPECT_EQ(parseDuration("1.5s"), nanoseconds(1500ms));
  EXPECT_EQ(parseDuration("0"), nanoseconds(0));
  EXPECT_EQ(parseDuration("-2m"), nanoseconds(-2min));
  // A number needs a unit, with "0" as the exception accepted above. The last entry is well formed
  // but overflows: about 3.6e25 nanoseconds do not fit in 64 bits.
  for (const char* bad : {"", "5", "3x", "h", ".h", "9999999999999h"}) EXPECT_FALSE(parseDuration(bad)) << bad;
}

TEST(Json, EscapingOrderingAndNumbers) {
  json::Writer w;
  // Angle brackets, the ampersand and the two Unicode line separators are escaped although JSON
  // does not demand it, which lets the text be embedded in HTML or script.
  w.beginObject().field("detail", std::string_view("<b>&\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01")).field("n", 3.0);
  // Exponents appear from 1e21 upwards and at 1e-7. In between, the shortest exact digits are
  // padded with zeros, which is why the wide number ends in 000.
  w.field("f", 0.1).field("big", 1e21).field("small", 1e-7).field("wide", 12345678901234567890.0).field("neg", -0.000125).endObject();
  EXPECT_EQ(w.str(),
            R"({"detail":"\u003cb\u003e\u0026\u2028\u2029\"\\\n\u0001","n":3,"f":0.1,"big":1e+21,"small":1e-7,"wide":12345678901234567000,"neg":-0.000125})");

  auto v = json::decodeFirst(R"({"b":1,"a":{"z":true,"y":null},"c":[2.5,"x"]} trailing)");
  ASSERT_TRUE(v.ok());
  // Keys come back sorted, not in input order, and the text after the first value is ignored.
  EXPECT_EQ(json::encode(*v), R"({"a":{"y":null,"z":true},"b":1,"c":[2.5,"x"]})");
}

TEST(Json, DecodeFirstErrors) {
  EXPECT_EQ(json::decodeFirst("").error().text(), "EOF");
  EXPECT_EQ(json::decodeFirst("  \n").error().text(), "EOF");
  // A value that breaks off midway is reported differently from input that holds no value at all.
  EXPECT_EQ(json::decodeFirst(R"({"a":)").error().text(), "unexpected EOF");
  EXPECT_FALSE(json::decodeFirst("{x}").ok());
  auto v = json::decodeFirst(R"({"UserName":"a","username":"b"})");
  EXPECT_EQ(json::findKey(v->as_object(), "username")->as_string(), "b");
  EXPECT_EQ(json::findKey(v->as_object(), "missing"), nullptr);
}

TEST(Text, TrimQueryAndMasks) {
  EXPECT_EQ(text::trim("\xE3\x80\x80 a b \t"), "a b");  // ideographic space too
  EXPECT_EQ(text::queryEscape("batch_login?tab=2 x"), "batch_login%3Ftab%3D2+x");
  auto q = text::parseQuery("b=2&a=1&b=1&c=%zz&d=x+y");
  // The pair with the invalid escape %zz is dropped, and the two b values keep their order because
  // sorting compares keys alone.
  EXPECT_EQ(text::encodeQuerySorted(q), "a=1&b=2&b=1&d=x+y");
  // More pairs than are sorted on the stack: still sorted, ties in order.
  text::QueryPairs many;
  std::string want;
  // Keys are added from 19 down to 0, the worst order for the sort; two digits make text order
  // equal number order.
  for (int i = 19; i >= 0; --i) many.emplace_back(fmt::format("k{:02}", i), i % 2 ? "x y" : "1");
  // A second k05 placed last must come out directly behind the first one.
  many.emplace_back("k05", "again");
  for (int i = 0; i < 20; ++i) want += fmt::format("{}k{:02}={}", i ? "&" : "", i, i % 2 ? "x+y" : "1") + (i == 5 ? "&k05=again" : "");
  EXPECT_EQ(text::encodeQuerySorted(many), want);
  // The raw form skips decoding plain pairs; it must agree with decoding
  // and re-encoding on every shape.
  for (std::string_view raw :
       {"", "b=2&a=1", "b=2&a=1&b=1", "a", "&&a=&", "=v&b", "k=v=w", "z=1&bad=%zz&a=2", "x=a+b&a=%41", "s=a;b&t=1",
        "q=\xE4\xB8\xAD&a=1", "a-b.c_d~e=1&A=2", "1=1&2=2&3=3&4=4&5=5&6=6&7=7&8=8&9=9&10=10&11=11&12=12&13=13&14=14&15=15&16=16&0=0"}) {
    EXPECT_EQ(text::encodeQuerySorted(raw), text::encodeQuerySorted(text::parseQuery(raw))) << raw;
  }
  // Up to 12 characters, at most the first four are shown, followed by stars. From 13 on, the
  // first twelve and an ellipsis are shown.
  EXPECT_EQ(cliMask(""), "-");
  EXPECT_EQ(cliMask("abc"), "abc***");
  EXPECT_EQ(cliMask("abcdefghijkl"), "abcd***");
  EXPECT_EQ(cliMask("abcdefghijklm"), "abcdefghijkl…");
  EXPECT_EQ(maskTokenInURI("/s?q=1&token=abcdefghijklmnop&x=2"), "/s?q=1&token=abcdefghijkl…&x=2");
  EXPECT_EQ(maskTokenInURI("/s?tokens=1"), "/s?tokens=1");
  // Values longer than eight characters are cut to eight, counted in the raw text, so %41 uses up
  // three. The parameter name is compared after decoding and must match in full.
  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/api/login/status?session_id=qr_0123456789abcdef", "/api/login/status?session_id=qr_01234…"},
           {"/c?xcx_openid=dev&session%5Fid=abcdefghijklm&x", "/c?xcx_openid=dev&session%5Fid=abcdefgh…&x"},
           {"/c?session_id=short&session_ids=abcdefghijklmnop", "/c?session_id=short&session_ids=abcdefghijklmnop"},
           {"/c?session_id", "/c?session_id"},
           {"/c?%73ession_id=%41bcdefghijklm", "/c?%73ession_id=%41bcdef…"},
           {"/session_id/x", "/session_id/x"}}) {
    EXPECT_EQ(shortenSessionInURI(in), want) << in;
  }
}

TEST(ValidUTF8, ASplitCharacterBecomesReplacement) {
  std::string zh = "刷新";  // 6 bytes
  // Four bytes are the first character plus one byte of the second, and that stray byte becomes
  // one replacement character.
  EXPECT_EQ(text::validUtf8(zh.substr(0, 4)), "刷\xEF\xBF\xBD");
  EXPECT_EQ(text::validUtf8(zh), zh);
  // Each byte of an ill-formed sequence is replaced by itself, so two bytes give two replacements
  // and the three surrogate bytes give three.
  EXPECT_EQ(text::validUtf8("a\xC0\xAFz"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");  // overlong "/"
  EXPECT_EQ(text::validUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
