// HeadParser against Beast's basic_parser (support/head_parser_oracle.h) on
// chosen messages and on random mutations of them.
#include <gtest/gtest.h>

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/internal/head_parser.h"
#include "support/head_parser_oracle.h"

namespace {

using namespace head_oracle;

// One message with the limits it is parsed under; most rows keep the defaults. Where opts is
// given, the second value is header_limit, and the third, 10, goes with the rows about bodies at
// or over a limit.
struct Case {
  const char* name;
  std::string msg;
  Opts opts = {};
};

// Requests that are well formed, just at a limit, or broken in one particular way. No result is
// listed, because the expectation is whatever Beast does with the same bytes; a new row therefore
// needs only a name and a message. These rows are also the starting points for the mutations
// further down.
std::vector<Case> requestSeeds() {
  // Some numbers sit on an edge: 18446744073709551615 is the largest 64-bit length and the row
  // before it is one more, and the chunk size 10000000000000000 in hex is 2^64. "fold at limit"
  // joins 2000 + 1 + 2095 = 4096 bytes, counting the fold as one space. The NUL is appended as a
  // char because a literal would end there, and "\x7f" is split from "b" because the hex escape
  // would take in the b as another digit.
  return {
      {"plain get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"names to canonical", "GET /x?y=1 HTTP/1.1\r\nhost: a\r\nx-FORWARDED-for: 1.2.3.4\r\nACCEPT:  */*  \r\n\r\n"},
      {"long name", "GET / HTTP/1.1\r\n" + std::string(70, 'x') + "-name: v\r\n\r\n"},
      {"1.0 default close", "GET / HTTP/1.0\r\nHost: a\r\n\r\n"},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
      {"1.1 close in list", "GET / HTTP/1.1\r\nconnection: foo, CLOSE\r\n\r\n"},
      {"1.1 empty list items", "GET / HTTP/1.1\r\nConnection: , ,keep-alive,\r\n\r\n"},
      {"connection not a list", "GET / HTTP/1.1\r\nConnection: close;x\r\n\r\n"},
      {"connection two words", "GET / HTTP/1.1\r\nConnection: keep alive\r\n\r\n"},
      {"proxy-connection", "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n"},
      {"content-length", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"},
      {"content-length zero", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"},
      {"length list empty item", "POST / HTTP/1.1\r\nContent-Length: 3,,3\r\n\r\nabc"},
      {"length list differs", "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabc"},
      {"length signed", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"},
      {"length hex", "POST / HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc"},
      {"length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"length overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
      {"length max", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"},
      {"chunked", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"chunk extensions and trailer",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1;q=\"a \\\" b\" ; n\r\nhello\r\n0;last\r\n"
       "X-Trail: 1\r\n\r\n"},
      {"chunk ext space", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 ;a = b\r\nhello\r\n0\r\n\r\n"},
      {"chunk size space", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n"},
      {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nhello\r\n0\r\n\r\n"},
      {"chunk size overflow",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello\r\n0\r\n\r\n"},
      {"chunk data too long", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n"},
      {"chunk upper hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n"},
      {"trailer length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 5\r\n\r\n"},
      {"trailer close", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nConnection: close\r\n\r\n"},
      {"chunked mixed case", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n0\r\n\r\n"},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"chunked twice in list", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"te twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"te then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"cl then te", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"te then cl", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"},
      {"te identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"},
      {"te gzip and cl", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"},
      {"pipelined", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
      {"body then next", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /b HTTP/1.1\r\n\r\n"},
      {"leading crlf", "\r\nGET / HTTP/1.1\r\n\r\n"},
      {"method with space", "GE T / HTTP/1.1\r\n\r\n"},
      {"double space", "GET  / HTTP/1.1\r\n\r\n"},
      {"method separator", "G@T / HTTP/1.1\r\n\r\n"},
      {"version 2", "GET / HTTP/2.0\r\n\r\n"},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n"},
      {"version lower case", "GET / http/1.1\r\n\r\n"},
      {"space after version", "GET / HTTP/1.1 \r\n\r\n"},
      {"target with utf-8", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n"},
      {"target with ctl", "GET /a\x01 HTTP/1.1\r\n\r\n"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"space in name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n"},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n"},
      {"no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n"},
      {"obs-fold", "GET / HTTP/1.1\r\nX-A: one\r\n two \r\n\tthree\r\nX-B: b\r\n\r\n"},
      {"obs-fold after empty", "GET / HTTP/1.1\r\nX-A:\r\n  two\r\n\r\n"},
      {"obs-fold empty pieces", "GET / HTTP/1.1\r\nX-A: a\r\n \r\n\t\r\n b\r\n\r\n"},
      {"obs-fold first line", "GET / HTTP/1.1\r\n X: a\r\n\r\n"},
      {"obs-fold too long", "GET / HTTP/1.1\r\nX: " + std::string(4000, 'a') + "\r\n " + std::string(200, 'b') + "\r\n\r\n"},
      {"fold at limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n " + std::string(2095, 'b') + "\r\n\r\n"},
      {"long unfolded after fold", "GET / HTTP/1.1\r\nX:\r\n " + std::string(5000, 'a') + "\r\n\r\n"},
      {"bare lf", "GET / HTTP/1.1\nHost: a\n\n"},
      {"bare lf in fields", "GET / HTTP/1.1\r\nHost: a\n\r\n"},
      {"cr without lf", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"},
      {"nul in value", std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n"},
      {"del in value", "GET / HTTP/1.1\r\nX: a\x7f" "b\r\n\r\n"},
      {"ctl in value", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n"},
      {"utf-8 and tab in value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\tau lait \t\r\n\r\n"},
      {"empty value", "GET / HTTP/1.1\r\nX:\r\nY: \t \r\n\r\n"},
      {"end of head bad", "GET / HTTP/1.1\r\nX: a\r\n\rx"},
      {"cut head", "GET / HTTP/1.1\r\nHost: a\r\n"},
      {"cut body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"},
      {"cut chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"},
      {"cut trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n"},
      {"expect", "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz"},
      {"body over limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", {false, 8192, 10}},
      {"chunks over limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n", {false, 8192, 10}},
      {"chunks at limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
       {false, 8192, 10}},
  };
}

// For replies, where the body ends also depends on the status and on the request: 204 and 304 have
// none whatever their fields say, a reply to HEAD announces a length but sends nothing, and
// without a length or chunking the body runs until the connection closes. The two "head" rows set
// the first option to true for that.
std::vector<Case> replySeeds() {
  return {
      {"typical", "HTTP/1.1 200 OK\r\nServer: s\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\ncontent-type: text/plain\r\n"
                  "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"},
      {"until eof", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\nsome body bytes"},
      {"until eof 1.0", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nbody"},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", {true, 8192, {}}},
      {"head chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {true, 8192, {}}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
      {"te gzip until eof", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz"},
      {"te gzip and cl", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nzzextra"},
      {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n"},
      {"status letters", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"ctl in reason", "HTTP/1.1 200 O\x01K\r\n\r\n"},
      {"no space after version", "HTTP/1.1-200 OK\r\n\r\n"},
      {"reply over limit", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789", {false, 8192, 10}},
      {"eof body over limit", "HTTP/1.1 200 OK\r\n\r\n01234567890123456789", {false, 8192, 10}},
  };
}

// Feeds every case to both parsers in three ways. compare() returns a text describing the
// difference, so an empty string means that they agreed.
template <bool isRequest>
void checkTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte, and in two halves with a small body room.
    std::vector<size_t> bytes;
    // Cuts at every position from 1 to size - 1, which makes each piece one byte long. This
    // catches state that is lost between two calls.
    for (size_t i = 1; i < c.msg.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(compare<isRequest>(c.msg, c.opts, {}, 4096, true), "");
    // Body room of a single byte, so that a body also has to be resumed after every byte.
    EXPECT_EQ(compare<isRequest>(c.msg, c.opts, bytes, 1, false), "");
    EXPECT_EQ(compare<isRequest>(c.msg, c.opts, {c.msg.size() / 2}, 3, false), "");
  }
}

TEST(HeadParser, RequestsAsBeastReadsThem) { checkTable<true>(requestSeeds()); }
TEST(HeadParser, RepliesAsBeastReadsThem) { checkTable<false>(replySeeds()); }

// The head's size limit, counted as Beast counts it when the head comes in
// one read: the start line within the limit, then the fields and the empty
// line within the limit again.
TEST(HeadParser, HeaderLimitAsBeast) {
  // "GET /" is 5 bytes, the path goes on for 40, and " HTTP/1.1" with its line end takes 11: 56 in
  // all.
  const std::string line = "GET /" + std::string(40, 'p') + " HTTP/1.1\r\n";  // 56 bytes
  const std::string field = "X: " + std::string(20, 'v') + "\r\n";           // 25 bytes
  // 55 is one byte short of the start line and 56 is exactly its length. With 60, the longest
  // message passes although it has 108 bytes: 56 for the start line, then 25 + 25 + 2 = 52 counted
  // anew.
  for (std::uint32_t limit : {55u, 56u, 57u, 60u, 74u, 75u, 76u, 77u, 100u}) {
    for (const std::string& msg : {line + field + field + "\r\n", line + field + "\r\n", line + "\r\n"}) {
      SCOPED_TRACE(std::to_string(limit) + " " + show(msg));
      Opts o;
      // Only the header limit varies; the other options keep their defaults.
      o.header_limit = limit;
      EXPECT_EQ(compare<true>(msg, o, {}, 4096, true), "");
      // Also when it comes in short of its end, then whole.
      EXPECT_EQ(compare<true>(msg, o, {msg.size() - 1}, 4096, false), "");
    }
  }
}

// Deterministic mutations of the seeds: flipped, inserted, deleted and
// repeated bytes, fed in random pieces with random body room.
template <bool isRequest>
void mutateAndCompare(const std::vector<Case>& seeds, int rounds) {
  // A fixed start value makes every run produce the same messages, so a round number from a
  // failure can be reproduced. It must not be 0, because the shifts and xors below would then give
  // 0 for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto rnd = [&](std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Returns a value from 0 to n - 1, or 0 for n = 0, where the remainder would divide by zero.
    return n ? state % n : 0;
  };
  // Bytes that mean something to a parser, or lie at the edge of what it accepts. The length is
  // given explicitly because the NUL inside would otherwise end the view early.
  static constexpr std::string_view kBytes("\r\n \t:;,=\"\\0aF9-\x00\x7f\x80\xff", 20);
  int failures = 0;
  // Stops after five differences, since one mistake in the parser tends to show up in many rounds.
  for (int round = 0; round < rounds && failures < 5; ++round) {
    const Case& seed = seeds[rnd(seeds.size())];
    // Leaves out the very long seeds. The round is still used up, so somewhat fewer messages are
    // compared than rounds says.
    if (seed.msg.size() > 1000) continue;
    std::string m = seed.msg;
    // One to three changes per message, so that most of it stays intact and the parser gets past
    // its first bytes.
    for (int k = 1 + static_cast<int>(rnd(3)); k > 0; --k) {
      // May equal m.size(), which is a valid place to insert; the cases that need an existing byte
      // check for it.
      size_t at = rnd(m.size() + 1);
      // Three times out of four a byte from kBytes, otherwise any of the 256 values.
      char b = rnd(4) ? kBytes[rnd(kBytes.size())] : static_cast<char>(rnd(256));
      switch (rnd(4)) {
        case 0:
          if (at < m.size()) m[at] = b;
          break;
        case 1:
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        case 2:
          // Removes one to three bytes; erase stops at the end of the string by itself.
          if (at < m.size()) m.erase(at, 1 + rnd(3));
          break;
        default:
          // Repeats up to 12 bytes in place: "abc" with at = 1 and length 2 becomes "abcbc". This
          // can double a separator, a digit or a short field.
          if (at < m.size()) m.insert(at, m.substr(at, 1 + rnd(12)));
          break;
      }
    }
    // One message in three is fed in one piece, as when a whole head comes in one read.
    bool whole = rnd(3) == 0;
    std::vector<size_t> cuts;
    if (!whole && m.size() > 1) {
      // The first cut is at 1 to 8, and the steps are 1 to 4 or 1 to 40 with equal chance. Cuts
      // thus rise strictly and stay below the size, so no piece is empty.
      for (size_t at = 1 + rnd(8); at < m.size(); at += 1 + rnd(rnd(2) ? 4 : 40)) cuts.push_back(at);
    }
    static constexpr size_t kRoom[] = {1, 2, 5, 64, 4096};
    // The seed's own options are kept, so mutated messages also run against the small body limits.
    // rnd(5) has to match the number of entries in kRoom.
    std::string diff = compare<isRequest>(m, seed.opts, cuts, kRoom[rnd(5)], whole);
    if (!diff.empty()) {
      ++failures;
      // Round and seed name are enough to find the message again, given the fixed start value.
      ADD_FAILURE() << "round " << round << " from '" << seed.name << "'\n" << diff;
    }
  }
}

TEST(HeadParser, MutatedRequestsAsBeast) { mutateAndCompare<true>(requestSeeds(), 150000); }
TEST(HeadParser, MutatedRepliesAsBeast) { mutateAndCompare<false>(replySeeds(), 100000); }

// Where we are stricter than Beast, on purpose.
TEST(HeadParser, RefusesWhatBeastLetsThrough) {
  // Holds the error code expected from each parser. A default error_code means no error, so {} for
  // beast says that Beast accepts the message.
  struct Diff {
    const char* name;
    std::string msg;
    std::uint32_t header_limit;
    error_code ours, beast;
  };
  // A complete head of 47 bytes, well within the limit of 200 used below, so the error in those
  // rows comes from the chunk line or trailer after it.
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Diff diffs[] = {
      // A request body framed by a coding we cannot undo has no known end.
      {"request coding not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 8192,
       http::error::bad_transfer_encoding, {}},
      {"request coding after chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 8192,
       http::error::bad_transfer_encoding, {}},
      // Beast buffers an endless chunk line or trailer for ever.
      {"long chunk line", chunked + "5;" + std::string(300, 'e'), 200, http::error::header_limit,
       http::error::partial_message},
      {"long trailer", chunked + "0\r\nX: " + std::string(300, 't'), 200, http::error::header_limit,
       http::error::partial_message},
  };
  for (const auto& d : diffs) {
    SCOPED_TRACE(d.name);
    Opts o;
    o.header_limit = d.header_limit;
    // New parsers for each row, because a parser keeps its state once it has failed or finished.
    HeadParser<true> mine;
    Oracle<true> beast;
    // Each message goes in as one piece with plenty of body room, so neither cuts nor a full
    // buffer affect the code returned.
    EXPECT_EQ(drive(mine, o, {d.msg}, 4096).ec, d.ours);
    EXPECT_EQ(drive(beast, o, {d.msg}, 4096).ec, d.beast);
  }
}

// The server and the client read a body only into room they hand over.
TEST(HeadParser, BodyGoesOnlyIntoGivenRoom) {
  const std::string msg = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  HeadParser<false> p;
  error_code ec;
  // put() returns how many bytes it consumed. It stops at the end of the head although the 5 body
  // bytes lie in the same buffer.
  size_t head = p.put(asio::buffer(msg), ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(p.is_header_done());
  EXPECT_EQ(head, msg.size() - 5);  // the head on its own
  // No room has been given yet, so nothing is consumed and need_buffer asks for some; the caller
  // keeps the bytes and offers them again.
  EXPECT_EQ(p.put(asio::buffer(msg.data() + head, 5), ec), 0u);
  EXPECT_EQ(ec, http::error::need_buffer);
  char room[3];
  // Room for 3 of the 5 bytes: "hel" is copied, 3 is returned and need_buffer reports that the
  // body goes on.
  p.bodyData = room;
  p.bodySize = sizeof room;
  EXPECT_EQ(p.put(asio::buffer(msg.data() + head, 5), ec), 3u);
  EXPECT_EQ(ec, http::error::need_buffer);
  EXPECT_EQ(std::string(room, 3), "hel");
  // The room is used up, so pointer and size both have to be set again before the next call. The
  // input moves on by the 3 bytes already consumed.
  p.bodyData = room;
  p.bodySize = sizeof room;
  EXPECT_EQ(p.put(asio::buffer(msg.data() + head + 3, 2), ec), 2u);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(std::string(room, 2), "lo");
  // bodySize counts down as bytes are written: 3 given, 2 used, 1 left. A caller can work out from
  // it how much it received.
  EXPECT_EQ(p.bodySize, 1u);
}

}  // namespace
