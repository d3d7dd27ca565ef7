/*
 * Decides whether a uid may own the daemon's IPC objects. Root always may; any other uid may only
 * if it equals the one QV_DAEMON_USER gives, as a number or a user name.
 */
#include "p11/client/daemon_user.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The uid QV_DAEMON_USER names; false when it is unset or names nobody.
bool ConfiguredDaemonUid(uid_t* uid) {
  const char* value = secure_getenv("QV_DAEMON_USER");
  if (value == nullptr || *value == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long number = strtoul(value, &end, 10);
  // Only a whole decimal number no larger than (uid_t)-2 counts as a uid, so -1 is excluded.
  // Anything else is looked up as a user name.
  if (*end == '\0' && errno == 0 && number <= static_cast<uid_t>(-2)) {
    *uid = static_cast<uid_t>(number);
    return true;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwnam_r(value, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *uid = found->pw_uid;
  return true;
}

}  // namespace

bool IsDaemonOwner(uid_t uid) {
  if (uid == 0) return true;
  uid_t configured;
  return ConfiguredDaemonUid(&configured) && uid == configured;
}
