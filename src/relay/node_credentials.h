// The node's own credentials (its page-session cookie and API tokens) stay
// on the node: no relay passes them upstream, and no upstream sets the
// node's cookie.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "net/http.h"

namespace vorn {

// The fields a caller presents the node's credentials in. A metered call
// drops them whole; the center server's relays keep what is not the node's.
inline const std::vector<std::string> kNodeCredentialHeaders = {"Authorization", "X-Node-Token", "Cookie"};
// The query key an API token may come in.
inline constexpr std::string_view kTokenQueryKey = "token";

// True for an API token of this node ("vorn_…"), bare or after "Bearer".
bool holdsNodeToken(std::string_view authorization);

class NodeCredentials {
 public:
  explicit NodeCredentials(std::string cookieName) : cookieName_(std::move(cookieName)) {}

  // What of a caller's field goes upstream: not X-Node-Token, nor an
  // Authorization that holds a node API token, nor the session cookie (by
  // name; a Cookie line goes on with its other pairs, put in rest).
  enum class Pass { Keep, Drop, Rewrite };
  Pass pass(std::string_view name, std::string_view value, std::string& rest) const;
  // Removes a Set-Cookie for the session cookie's name.
  void stripReply(net::Headers& h) const;
  // Removes the token key.
  static void stripQuery(text::QueryPairs& q);
  // Whether a raw query may hold the token key (escapes included).
  static bool mayHoldToken(std::string_view rawQuery);

 private:
  std::string cookieName_;
};

}  // namespace vorn
