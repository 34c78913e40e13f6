/*
 * Builds a reply's status line and header block in a string the connection keeps, so later replies
 * reuse its room. A first pass over the handler's fields finds which defaults they override and
 * whether they ask to close; a second copies them. Connection and Transfer-Encoding are left out
 * of that copy and written from the writer's own state.
 */
#include <ctime>

#include "net/server/internal/live_writer.h"

namespace vorn::net {

const std::string& httpDate() {
  // Per thread, so no lock is needed; the text is formatted again only when the second changes.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

const std::string& LiveWriter::makeHead(int64_t length) {
  std::string& out = c_.head;
  if (out.capacity() > 16384) std::string().swap(out);  // a rare huge head is not kept
  out.clear();
  out.reserve(256);
  out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  if (status_ >= 100 && status_ <= 999) {
    // Digits by division: 404 gives 4, then 40 % 10 = 0, then 4.
    const char code[4] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                          static_cast<char>('0' + status_ % 10), ' '};
    out.append(code, 4);
  } else {
    out += std::to_string(status_);
    out.push_back(' ');
  }
  auto txt = statusText(status_);
  out += txt.empty() ? std::string_view("status code " + std::to_string(status_)) : txt;
  out += "\r\n";
  bool has_date = false;
  bool has_nosniff = false;
  bool has_hsts = false;
  for (auto& [k, v] : h_) {
    if (k.size() == 25 && iequals(k, "Strict-Transport-Security")) has_hsts = true;
    if (k.size() == 4 && iequals(k, "Date")) has_date = true;
    if (k.size() == 22 && iequals(k, "X-Content-Type-Options")) has_nosniff = true;
    if (k.size() == 10 && iequals(k, "Connection") && iequals(v, "close")) closeAfter_ = true;
  }
  if (!has_date) appendField(out, "Date", httpDate());
  // On every reply, relayed ones too: no browser guesses a type the reply
  // did not name. Added here, so relays keep their copy of upstream fields.
  if (!has_nosniff) out += "X-Content-Type-Options: nosniff\r\n";
  if (hsts_ && !has_hsts) out += "Strict-Transport-Security: max-age=31536000\r\n";
  for (auto& [k, v] : h_) {
    if (iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
    appendField(out, k, v);
  }
  // A negative length means no Content-Length is added here.
  if (length >= 0) appendField(out, "Content-Length", std::to_string(length));
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  // Must follow the first pass, which can still set closeAfter_.
  if (closeAfter_ || closeDelimited_) {
    out += "Connection: close\r\n";
  } else if (version_ == 10) {
    // HTTP/1.0 closes by default, so reuse must be stated; in 1.1 it is implied.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace vorn::net
