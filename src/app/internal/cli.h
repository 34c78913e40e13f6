// The user-administration command line (listusers, adduser, passwd, role,
// deluser, backup) and the default administrator created at first start.
#pragma once
#ifndef VORN_APP_INTERNAL
#error "app internal header"
#endif

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace vorn {

// Where a subcommand writes: results to out, errors and short usage to err.
struct CliIO {
  std::ostream& out;
  std::ostream& err;
};

// command is the lower-cased word; args follow it. Returns the exit code:
// 0 done, 1 failed, 2 wrong options or arguments.
int runCLI(std::string_view command, const std::vector<std::string>& args);
// The same with chosen streams and credential rules (tests hash cheaply).
int runCLI(std::string_view command, const std::vector<std::string>& args, CliIO io, const CredentialPolicy& creds);

int cliListUsers(Store& st, CliIO io);
int cliAddUser(Store& st, const std::vector<std::string>& pos, std::string_view role, CliIO io);
int cliPasswd(Store& st, const std::vector<std::string>& pos, CliIO io);
int cliRole(Store& st, const std::vector<std::string>& pos, CliIO io);
int cliDelUser(Store& st, const std::vector<std::string>& pos, CliIO io);
// A plausible past week of usage for every account (or for a few demo
// accounts it adds), clearly demo data; nothing when a week of history exists.
int cliDemoUsage(Store& st, CliIO io);
// Online copy of the database at db into pos[0] (see backupDatabase).
int cliBackup(const std::string& db, const std::vector<std::string>& pos, CliIO io);

// The user, or none after printing why (the caller returns 1).
std::optional<NodeUser> cliFindUser(Store& st, std::string_view name, CliIO io);
// True when no other user, enabled or not, has the role "admin".
Result<bool> cliIsLastAdmin(Store& st, int64_t id);
// Local "YYYY-MM-DD HH:MM:SS"; "-" for 0 and below.
std::string cliTimeText(int64_t unix_seconds);
std::string_view cliEnabledText(bool enabled);

// Lines of tab-separated cells aligned: each column as wide as its widest
// cell (in characters) plus 2, the last cell of a line unpadded.
std::string alignColumns(const std::vector<std::string>& lines);

// Creates "admin" with the password when there is no user yet and the
// password is not empty. Returns whether it did.
Result<bool> ensureDefaultAdmin(UserRepo& users, std::string_view password);

}  // namespace vorn
