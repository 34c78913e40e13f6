/*
 * Checks the helpers that turn a cookie path into an API base and write it into the embedded
 * pages, then those that build and compare ETags and parse Range headers. Most tests loop over a
 * table of inputs and expected results, and print the input on failure to identify the row.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/internal/static_serve.h"
#include "web/webapp.h"
#include "web/internal/webapp_files.h"

using namespace vorn;

TEST(WebApp, ApiBaseFromCookiePath) {
  // Blanks and trailing slashes are dropped and a missing leading slash is added, so " /vorn// "
  // gives "/vorn". A path of slashes alone gives an empty base.
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""}, {"", ""}, {"  ", ""}, {"///", ""}, {"/vorn", "/vorn"}, {"/vorn/", "/vorn"},
      {" /vorn// ", "/vorn"}, {"vorn", "/vorn"}, {"/a/b/", "/a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(apiBaseFromCookiePath(in), want) << in;
}

TEST(WebApp, InjectAPIBaseEscapesForAQuotedAttribute) {
  // The placeholder appears twice, so replacing just the first would fail.
  const std::string page = "<meta name=\"vorn-api-base\" content=\"__VORN_API_BASE__\">__VORN_API_BASE__";
  EXPECT_EQ(injectAPIBase(page, "/vorn"), "<meta name=\"vorn-api-base\" content=\"/vorn\">/vorn");
  EXPECT_EQ(injectAPIBase(page, ""), "<meta name=\"vorn-api-base\" content=\"\">");
  // neither quote can end the attribute, nor markup start a tag
  EXPECT_EQ(injectAPIBase("\"__VORN_API_BASE__\"", "/a\"b'c<d>&e"), "\"/a&quot;b&#39;c&lt;d&gt;&amp;e\"");
  EXPECT_EQ(injectAPIBase("no placeholder", "/x"), "no placeholder");
}

TEST(WebApp, EveryPageCarriesThePlaceholderOnce) {
  static constexpr std::string_view kTag = "<meta name=\"vorn-api-base\" content=\"__VORN_API_BASE__\">";
  for (const char* name : {"login.html", "single_login.html", "batch_login.html", "account.html"}) {
    const std::string_view* f = embeddedFile(name);
    // Must be an ASSERT, because the pointer is dereferenced next.
    ASSERT_NE(f, nullptr) << name;
    std::string_view s = *f;
    size_t at = s.find(kTag);
    EXPECT_NE(at, std::string_view::npos) << name;
    // Starts past the tag, so its own placeholder isn't counted.
    EXPECT_EQ(s.find("__VORN_API_BASE__", at + kTag.size()), std::string_view::npos) << name;
  }
  EXPECT_EQ(embeddedFile("nope.js"), nullptr);
}

TEST(StaticServe, ContentETagIsStableAndTellsContentsApart) {
  EXPECT_EQ(contentETag("abc"), contentETag("abc"));
  EXPECT_NE(contentETag("abc"), contentETag("abd"));
  // Even empty content gets a full tag: 16 characters between two quotes.
  EXPECT_EQ(contentETag("").size(), 18u);
  EXPECT_EQ(contentETag("x").front(), '"');
  EXPECT_EQ(contentETag("x").back(), '"');
}

TEST(StaticServe, ETagLists) {
  const std::string tag = "\"0123\"";
  struct Case {
    const char* list;
    // When true, a W/ prefix in the list is ignored for the comparison.
    bool weak;
    bool want;
  };
  const Case cases[] = {
      {"\"0123\"", false, true},
      {"\"x\", \"0123\"", false, true},
      {" \"x\" ,\"0123\" ", true, true},
      {"*", false, true},
      {"W/\"0123\"", true, true},
      {"W/\"0123\"", false, false},  // a weak tag never matches strongly
      {"\"01234\"", true, false},
      {"", true, false},
      {",,", true, false},
      {"0123", true, false},  // unquoted is another tag
  };
  for (const auto& c : cases) EXPECT_EQ(etagListMatches(c.list, tag, c.weak), c.want) << c.list << " weak=" << c.weak;
}

TEST(StaticServe, Ranges) {
  struct Case {
    const char* header;
    size_t size;
    RangeResult want;
    size_t start, length;
  };
  using R = RangeResult;
  // Ends are inclusive, so 0-9 has length 10, and the suffix form -20 starts at 100 - 20 = 80. A
  // start at or past the size is unsatisfiable, while malformed, reversed or overflowing input
  // falls back to the whole file.
  const Case cases[] = {
      {"bytes=0-9", 100, R::kPartial, 0, 10},
      {"bytes=90-", 100, R::kPartial, 90, 10},
      {"bytes=90-500", 100, R::kPartial, 90, 10},  // the end is cut to the file
      {"bytes=-20", 100, R::kPartial, 80, 20},
      {"bytes=-500", 100, R::kPartial, 0, 100},
      {"bytes=99-99", 100, R::kPartial, 99, 1},
      {" bytes= 5 - 6 ", 100, R::kPartial, 5, 2},
      {"bytes=100-", 100, R::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, R::kUnsatisfiable, 0, 0},
      {"bytes=0-0", 0, R::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, R::kWhole, 0, 0},  // several ranges: the whole file
      {"bytes=9-1", 100, R::kWhole, 0, 0},
      {"bytes=a-b", 100, R::kWhole, 0, 0},
      {"bytes=-", 100, R::kWhole, 0, 0},
      {"bytes=5", 100, R::kWhole, 0, 0},
      {"items=0-9", 100, R::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 100, R::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    // No partial row expects a 7, so a range parseRange left unwritten would fail.
    ByteRange br{7, 7};
    RangeResult got = parseRange(c.header, c.size, br);
    EXPECT_EQ(got, c.want) << c.header;
    // Start and length are compared for partial results alone; the zeros in other rows are filler.
    if (got == R::kPartial) {
      EXPECT_EQ(br.start, c.start) << c.header;
      EXPECT_EQ(br.length, c.length) << c.header;
    }
  }
}
