// The API token a program presents to the search API.
#pragma once

#include <string>

#include "net/http.h"

namespace vorn {

// The first non-empty of: Authorization ("Bearer <t>" in any case, or a
// single word), X-Node-Token, the query key "token"; all trimmed. Empty
// when none gives a text.
std::string extractAPIToken(const net::Request& r);

}  // namespace vorn
