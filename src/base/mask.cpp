/*
 * Shortens tokens and session ids for display. The two URI functions share one method: they keep
 * everything up to '?', walk the query part by part at '&', decode each key just to compare it,
 * and copy parts that do not match byte for byte, so the rest of the logged URI reads as it was
 * received.
 */
#include "base/mask.h"

#include "base/text.h"

namespace vorn {

std::string cliMask(std::string_view token) {
  if (token.empty()) return "-";
  if (token.size() > 12) return std::string(token.substr(0, 12)) + "…";
  return std::string(token.substr(0, 4)) + "***";
}

std::string maskTokenInURI(std::string_view uri) {
  size_t q = uri.find('?');
  if (q == std::string_view::npos || uri.find("token", q) == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    auto key = text::unescape(part.substr(0, eq), true);
    // A bare "token" without "=" has no value to mask; eq + 1 would wrap to 0 and take the key for
    // one.
    if (key && *key == "token" && eq != std::string_view::npos) {
      auto val = text::unescape(part.substr(eq + 1), true);
      out.append(part.substr(0, eq + 1));
      // The value is decoded before masking, or masked in its raw form when its escapes are
      // malformed. token=abcdefghijklmnop becomes token=abcdefghijkl…, and an empty value shows as
      // "-".
      out.append(cliMask(val ? *val : std::string(part.substr(eq + 1))));
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string shortenSessionInURI(std::string_view uri) {
  size_t q = uri.find('?');
  // The key may come escaped; a query without "session" or "%" has none.
  if (q == std::string_view::npos ||
      (uri.find("session", q) == std::string_view::npos && uri.find('%', q) == std::string_view::npos))
    return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  for (bool first = true;; first = false) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (!first) out.push_back('&');
    size_t eq = part.find('=');
    auto key = text::unescape(part.substr(0, eq), true);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // The length is that of the raw, still escaped value. session_id=0123456789abcdef has 16 bytes
    // and becomes session_id=01234567….
    if (key && *key == "session_id" && val.size() > 12) {
      out.append(part.substr(0, eq + 1));
      out.append(val.substr(0, 8));
      out.append("…");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string maskSecret(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() <= 8) return "***";
  std::string out(s.substr(0, 6));
  out += "***";
  out += s.substr(s.size() - 2);
  return out;
}

// The result can hold fewer than 8 bytes of the text: with five 3-byte characters, byte 8 is the
// last of the third one, so the cut moves back to 6 and two characters remain.
std::string shortText(std::string_view s) {
  if (s.size() <= 12) return std::string(s);
  // Back off to a code-point boundary so a multi-byte name is not split.
  size_t cut = 8;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace vorn
