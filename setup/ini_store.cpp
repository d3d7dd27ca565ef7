#include "setup/ini_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

IniLoad LoadIniFile(CIniFile* ini, const std::string& path) {
  ini->RemoveAll();
  ini->SetPath(path);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? IniLoad::kAbsent : IniLoad::kUnreadable;
  if (ini->Load()) return IniLoad::kLoaded;
  // CIniFile reports an empty file as a failure (no section); it is simply
  // empty. Anything else that stopped the load leaves part of the file unread.
  const bool empty = S_ISREG(st.st_mode) && st.st_size == 0;
  ini->RemoveAll();
  return empty ? IniLoad::kLoaded : IniLoad::kUnreadable;
}

bool SaveIniFile(CIniFile* ini, const std::string& path) {
  // A new file is made first with its final mode; Save then keeps that mode
  // when it renames the written content over it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool created = fd >= 0;
  if (created) {
    const bool moded = fchmod(fd, 0644) == 0;
    close(fd);
    if (!moded) {
      unlink(path.c_str());
      return false;
    }
  } else if (errno != EEXIST) {
    return false;
  }
  ini->SetPath(path);
  if (ini->Save()) return true;
  if (created) unlink(path.c_str());
  return false;
}
