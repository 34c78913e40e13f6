#include "store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

namespace vorn {

namespace {

namespace fs = std::filesystem;

// A copy that keeps meeting a locked source gives up after this long.
constexpr auto kBusyGiveUp = std::chrono::seconds(30);
constexpr auto kBusyPause = std::chrono::milliseconds(50);

struct Db {
  sqlite3* h = nullptr;
  ~Db() { sqlite3_close_v2(h); }
};

Error sqliteError(sqlite3* h, std::string_view what) {
  return Error(fmt::format("{}: {}", what, h ? sqlite3_errmsg(h) : "out of memory"));
}

Error errnoError(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// The temporary file is removed unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !keep) {
      ::unlink(path.c_str());
      ::unlink((path + "-journal").c_str());
    }
  }
};

Status syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("打开目录失败", dir.string());
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return errnoError("同步目录失败", dir.string());
  return {};
}

}  // namespace

Result<BackupInfo> backupDatabase(std::string_view source_in, std::string_view target_in) {
  BackupInfo info{std::string(source_in), std::string(target_in)};
  std::error_code ec;
  if (!fs::exists(info.source, ec)) return Error(fmt::format("数据库文件不存在: {}", info.source));
  if (fs::equivalent(info.source, info.target, ec)) return Error("备份文件不能是数据库本身");

  // Read-write without create: opening never makes an empty database, and
  // the WAL index may be created when the node is not running.
  Db src;
  if (sqlite3_open_v2(info.source.c_str(), &src.h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return sqliteError(src.h, "打开数据库失败");
  sqlite3_busy_timeout(src.h, 5000);
  if (sqlite3_exec(src.h, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqliteError(src.h, "读取数据库失败");

  fs::path target(info.target);
  fs::path dir = target.parent_path();
  TempFile tmp;
  tmp.path = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600 whatever the umask.
  tmp.fd = ::mkstemp(tmp.path.data());
  if (tmp.fd < 0) {
    std::string p = tmp.path;
    tmp.path.clear();
    return errnoError("创建临时文件失败", p);
  }

  Db dst;
  if (sqlite3_open_v2(tmp.path.c_str(), &dst.h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return sqliteError(dst.h, "打开备份文件失败");

  sqlite3_backup* b = sqlite3_backup_init(dst.h, "main", src.h, "main");
  if (!b) return sqliteError(dst.h, "开始备份失败");
  // All pages in one step: one read transaction, so the copy is a single
  // snapshot. Stepping in slices would restart every time the node commits.
  auto give_up = std::chrono::steady_clock::now() + kBusyGiveUp;
  int rc;
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  info.pages = sqlite3_backup_pagecount(b);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Error(fmt::format("复制数据页失败: {}", sqlite3_errstr(rc)));
  if (sqlite3_close_v2(dst.h) != SQLITE_OK) return sqliteError(dst.h, "关闭备份文件失败");
  dst.h = nullptr;

  if (::fsync(tmp.fd) != 0) return errnoError("同步备份文件失败", tmp.path);
  struct stat st {};
  if (::fstat(tmp.fd, &st) == 0) info.bytes = st.st_size;
  if (::rename(tmp.path.c_str(), info.target.c_str()) != 0) return errnoError("重命名备份文件失败", info.target);
  tmp.keep = true;
  if (auto s = syncDir(dir); !s) return s.error();
  return info;
}

}  // namespace vorn
