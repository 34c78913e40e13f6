/*
 * Gathers a reply's body in pending_ until it either ends small or has to stream, then picks the
 * framing and sends. write tries tryWrite first, and once that declines, startStream sends the
 * head and the held bytes and sendBody takes over. headSent_ marks that one-way switch. failed_ is
 * sticky: later calls return false, and finish tells the caller to close.
 */
#include "net/server/internal/live_writer.h"

namespace vorn::net {

std::optional<bool> LiveWriter::tryWrite(std::string_view data) {
  if (failed_) return false;
  // The limit is exclusive: with a cap of 4096 and 4000 bytes held, 96 more reach it and start the
  // stream.
  if (headSent_ || pending_.size() + data.size() >= bufferCap_ || h_.has("Content-Length")) return std::nullopt;
  if (status_ == 0) status_ = 200;
  pending_.append(data);
  return true;
}

awaitable<bool> LiveWriter::write(std::string_view data) {
  if (auto held = tryWrite(data)) co_return *held;
  if (status_ == 0) status_ = 200;
  // An empty chunk would read "0\r\n\r\n", which is the chunked end marker, so empty data must
  // never reach sendBody.
  if (data.empty()) co_return true;
  if (!headSent_) {
    pending_.append(data);
    co_return co_await startStream();
  }
  co_return co_await sendBody(data);
}

awaitable<bool> LiveWriter::flush() {
  if (failed_) co_return false;
  if (!headSent_) {
    if (status_ == 0) status_ = 200;
    co_return co_await startStream();
  }
  co_return true;
}

std::optional<bool> LiveWriter::tryFinish() {
  if (failed_) return false;
  if (cut_) return std::nullopt;
  if (status_ == 0) status_ = 200;
  if (headSent_) return std::nullopt;
  bool frame = !h_.has("Content-Length") && bodyAllowed(status_) && status_ != 304;
  // A HEAD reply still announces the held size, though its body is left out below.
  const std::string& head = makeHead(frame ? static_cast<int64_t>(pending_.size()) : -1);
  headSent_ = true;
  std::string_view body;
  if (!headRequest_ && bodyAllowed(status_)) body = pending_;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  size_t sent = sendAtOnce(bufs);
  if (failed_) return false;
  if (sent < asio::buffer_size(bufs)) {
    // The buffers point into the connection's head buffer and pending_, so neither may change
    // until finish has sent the rest. As headSent_ is now set, finish's own tryFinish call cannot
    // send the head again.
    rest_ = bufs;
    restSent_ = sent;
    return std::nullopt;
  }
  return !closeAfter_;
}

awaitable<bool> LiveWriter::finish() {
  if (auto done = tryFinish()) co_return *done;
  if (cut_) {
    // What came before the failure still goes out, with its status; the
    // body is framed so the cut shows (no last chunk), and the connection
    // closes.
    if (!headSent_) {
      if (status_ == 0) status_ = 200;
      co_await startStream();
    }
    co_return false;
  }
  if (rest_) {  // what tryFinish could not send at once
    bool sent = co_await sendRest(*rest_, restSent_);
    if (!sent) co_return false;
    co_return !closeAfter_;
  }
  if (chunked_) {
    bool sent = co_await send("0\r\n\r\n", {});
    if (!sent) co_return false;
  }
  // With 10 bytes declared and 7 written, the caller would take the next reply's first 3 bytes as
  // body, so the connection must close.
  if (declared_ >= 0 && written_ != declared_ && !headRequest_) co_return false;
  co_return !closeAfter_ && !closeDelimited_;
}

awaitable<bool> LiveWriter::startStream() {
  headSent_ = true;
  bool has_body = bodyAllowed(status_) && !headRequest_;
  if (auto cl = h_.find("Content-Length")) {
    declared_ = std::strtoll(cl->c_str(), nullptr, 10);
  } else if (bodyAllowed(status_)) {
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      closeDelimited_ = true;
    }
  }
  const std::string& head = makeHead();
  // Later writes go straight out, so the buffered bytes stay as they are
  // until sent.
  std::string_view body = pending_;
  bool sent = co_await send(head, {});
  if (!sent || !has_body || body.empty()) co_return sent;
  co_return co_await sendBody(body);
}

awaitable<bool> LiveWriter::sendBody(std::string_view data) {
  if (headRequest_ || !bodyAllowed(status_)) co_return true;
  if (declared_ >= 0) {
    int64_t room = declared_ - written_;
    // With 10 declared and 7 written, a 5-byte write is trimmed to 3 and reports failure, so no
    // surplus byte can pass for the next reply.
    if (static_cast<int64_t>(data.size()) > room) {
      data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      failed_ = true;
      closeAfter_ = true;
    }
    written_ += static_cast<int64_t>(data.size());
    if (!data.empty() && !co_await send({}, data)) co_return false;
    co_return !failed_;
  }
  if (chunked_) {
    char size_line[32];
    // 300 bytes give "12c\r\n". size_line lives in the coroutine frame, so it stays valid while
    // the send waits.
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, static_cast<size_t>(n)), asio::buffer(data),
                                           asio::buffer("\r\n", 2)};
    co_return co_await sendBuffers(bufs);
  }
  co_return co_await send({}, data);
}

}  // namespace vorn::net
