// The user object of API replies, shared by the sign-in endpoints and the
// management API.
#pragma once

#include <boost/json/object.hpp>

#include "store/records.h"

namespace vorn {

// Nine keys, as a map (written in ascending key order). The administrators'
// listing masks the token and adds a key.
boost::json::object userView(const NodeUser& u);

}  // namespace vorn
