// Who owns the accounts that visitors log in through the single-login page.
#pragma once

#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace vorn {

class UserRepo;

// The user named by the setting (an id first, then a name), else the enabled
// administrator with the lowest id; NotFound when there is none. A user
// found by id or name is returned even when disabled. Blocking: run it on
// the database pool.
Result<NodeUser> resolveSingleLoginOwner(UserRepo& users, std::string_view setting);

}  // namespace vorn
