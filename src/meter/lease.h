// One metered call's hold on one account, from pick to release: the pick
// reserves a unit of the account's quota window, the release turns it into
// a count or gives it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/quota.h"
#include "store/records.h"

namespace vorn {

// At most this many accounts are tried for one call.
inline constexpr int kSearchCandidateLimit = 2;

// What a call uses of an account.
struct PickedAccount {
  std::string xcx;
  std::string userid;
};

struct AccountLease {
  int64_t owner = 0;
  PickedAccount account;  // empty when the pick found none
  int tries = 0;          // accounts picked for the call, this one included
  std::vector<std::string> tried;
  bool reserved = false;  // holds one unit of the account's window
  bool named = false;     // the caller named the account: used as it is, never switched
  // Named: the quota could not be read; the call goes ahead unreserved.
  std::optional<Error> quotaErr;
  // When no account is held: why. NotFound: none to pick.
  std::optional<Error> err;
  // Every unit left is reserved by calls in flight: come back in a second.
  bool busy = false;
  // A named account refused: its quota (used up, or busy).
  std::optional<QuotaResult> quota;

  bool held() const { return !err && !busy && !quota; }
};

// How the call ended on the lease's account.
struct Outcome {
  enum class Kind { Answered, Failed, Unusable, Exhausted, NoAccount };
  Kind kind = Kind::Failed;
  bool replied = false;  // Failed: the upstream answered (not 2xx)
  std::string reason;    // Unusable: the upstream's words

  static Outcome answered() { return {Kind::Answered, true, {}}; }
  static Outcome failed(bool replied) { return {Kind::Failed, replied, {}}; }
  static Outcome unusable(std::string reason) { return {Kind::Unusable, true, std::move(reason)}; }
  // Refused: every account used up, or the named one.
  static Outcome exhausted() { return {Kind::Exhausted, false, {}}; }
  // Refused: no enabled account, or every one marked.
  static Outcome noAccount() { return {Kind::NoAccount, false, {}}; }
};

// What a release leaves the call with.
struct Released {
  // The quota to show: after the count when answered, as it stands when
  // the upstream replied otherwise; none when no reply is shown.
  std::optional<Result<QuotaResult>> quota;
  // Unusable: the mark's result.
  std::optional<Result<Account>> marked;
  // Unusable with tries left: the next lease (perhaps a failed pick).
  std::optional<AccountLease> next;
};

}  // namespace vorn
