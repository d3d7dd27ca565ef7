/*
 * Removes one product's installation and, with the last product, the whole install tree.
 * UninstallProduct loads the registry into g_iniRegistry, which every function here reads and
 * changes, so the registry must be loaded first. DeleteFiles drops the product's files that no
 * other product lists, together with their entries. The registry is then either saved back or,
 * when no product remains, deleted along with the tree, the monitor configuration and the links
 * that lead nowhere. ClearNoRegisterFiles walks the tree through descriptors relative to each
 * directory it opened.
 */
#include "setup/uninstall_sequence.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "setup/file_operations.h"
#include "setup/ini_store.h"
#include "setup/install_paths.h"
#include "setup/monitor_config.h"
#include "setup/service_registration.h"
#include "setup/setup_codes.h"
#include "setup/setup_globals.h"
#include "setup/setup_messages.h"

namespace {

// Whether a product other than the one named has the key in its section.
bool IsSharedKey(const std::string& guid, const std::string& key) {
  // Product names in [PRODUCTS] are section names; a product without a section is skipped. If A
  // and B both list shared/common.cfg, the key counts as shared when asked for A.
  const int own = g_iniRegistry.FindSection(guid);
  const int products = g_iniRegistry.FindSection("PRODUCTS");
  for (int i = 0; i < g_iniRegistry.ValueCount(products); ++i) {
    const int section = g_iniRegistry.FindSection(g_iniRegistry.ValueName(products, i));
    if (section >= 0 && section != own && g_iniRegistry.FindValue(section, key) >= 0) return true;
  }
  return false;
}

// The name a path has in the registry: its part after the install root.
std::string RegistryNameOf(const std::string& path) {
  // A path outside the root, such as /etc/init.d/qvslotd, is returned whole; kInstallRoot +
  // "conf/x.cfg" becomes "conf/x.cfg".
  const size_t rootLength = std::strlen(kInstallRoot);
  return path.compare(0, rootLength, kInstallRoot) == 0 ? path.substr(rootLength) : path;
}

// ClearNoRegisterFiles on the directory open at fd (closed here), whose path
// ends with '/'; the caller removes the directory when this is true.
bool ClearUnregisteredBelow(int fd, const std::string& path) {
  DIR* dir = fdopendir(fd);
  // Returning true lets the caller try rmdir, which fails on a directory that is not empty.
  if (dir == nullptr) {
    close(fd);
    return true;
  }
  // Names are gathered before anything is removed, so removals do not disturb the readdir walk.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int at = dirfd(dir);
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      unlinkat(at, name.c_str(), 0);
    } else if (S_ISLNK(st.st_mode)) {
      // Links are never followed or removed here.
      continue;
    } else if (S_ISDIR(st.st_mode)) {
      // A directory named like a registry section, such as a product's own directory, is kept
      // whole.
      if (g_iniRegistry.FindSection(name) >= 0) continue;
      // O_NOFOLLOW keeps a directory that was replaced by a link in the meantime from being
      // entered. A directory that cannot be opened is still tried with rmdir.
      const int sub = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const bool cleared = sub < 0 || ClearUnregisteredBelow(sub, path + name + "/");
      if (cleared) unlinkat(at, name.c_str(), AT_REMOVEDIR);
      ok = ok && cleared;
    } else if (S_ISREG(st.st_mode)) {
      // A regular file is removed when its key has no version or an empty one.
      if (g_iniRegistry.GetValue("FILES_VERSION", FileKeyOf(RegistryNameOf(path + name))).empty())
        unlinkat(at, name.c_str(), 0);
    } else {
      // Anything else stays and keeps every directory above it.
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

int UninstallProduct(const std::string& guid) {
  if (guid.empty()) return UNINSTALL_NO_GUID;
  switch (LoadIniFile(&g_iniRegistry, kRegistryPath)) {
    case IniLoad::kLoaded:
      break;
    case IniLoad::kAbsent:
      // Without a registry there is nothing to keep, so the whole install tree is removed.
      DeleteDir(kInstallRoot);
      return UNINSTALL_NO_REGISTRY;
    case IniLoad::kUnreadable:
      PrintMessage(kMessageLevelError, "Config file load error: %s\n", kRegistryPath);
      return UNINSTALL_NO_REGISTRY;
  }

  int code = UNINSTALL_OK;
  // With no product listed, the status is 4, and the last-product branch below removes everything.
  if (g_iniRegistry.ValueCount("PRODUCTS") == 0) {
    code = UNINSTALL_NO_REGISTRY;
    ClearNoRegisterFiles(kInstallRoot);
  } else {
    if (g_iniRegistry.FindSection(guid) >= 0 && !DeleteService())
      printf("Warning: the qvslotd service could not be stopped or unregistered\n");
    // The monitor entry goes only once the files are gone. After a failure, the registry keeps the
    // files that stayed and is saved, so a rerun can finish.
    if (DeleteFiles(guid)) {
      DeleteMonitorConfig(guid);
    } else {
      code = UNINSTALL_DELETE_FAILED;
    }
  }

  // Counted after DeleteFiles: zero means the removed product was the last one.
  if (g_iniRegistry.ValueCount("PRODUCTS") > 0) {
    if (CheckSystem() == DIST_SLACKWARE) {
      printf("Now you can restart the qvslotd with command \"/etc/rc.d/rc.qvslotd restart\",or reboot your PC\n");
    } else {
      printf("Now you can restart the qvslotd with command \"/etc/init.d/qvslotd restart\",or reboot your PC.\n");
    }
    if (!SaveIniFile(&g_iniRegistry, kRegistryPath)) {
      PrintMessage(kMessageLevelError, "Config file save error: %s\n", kRegistryPath);
      code = UNINSTALL_DELETE_FAILED;
    }
    g_iniRegistry.RemoveAll();
  } else {
    ClearNoRegisterFiles(kInstallRoot);
    DeleteDir(kInstallRoot);
    unlink(kRegistryPath);
    // Runs before RemoveAll because it reads [SYMBOL_LINK] from the loaded registry, even though
    // the registry file is already unlinked.
    ClearInvalidLinks();
    unlink(kMonitorConfigPath);
    g_iniRegistry.RemoveAll();
  }
  return code;
}

bool DeleteFiles(const std::string& guid) {
  const int values = g_iniRegistry.ValueCount(guid);
  for (int i = 0; i < values; ++i) {
    // Always index 0, because each pass ends by deleting the value it read, which moves the next
    // one to the front: a section [x, y] gives x, then y.
    const std::string key = g_iniRegistry.ValueName(guid, 0);
    if (!IsSharedKey(guid, key)) {
      // Returning here keeps this file's entries and those of every file after it.
      if (!DeleteFile(InstallPathOf(key))) return false;
      g_iniRegistry.DeleteValue("FILES_VERSION", key);
    }
    g_iniRegistry.DeleteValue(guid, key);
  }
  if (!DeleteDir(std::string(kInstallRoot) + guid)) return false;
  return g_iniRegistry.DeleteSection(guid) && g_iniRegistry.DeleteValue("PRODUCTS", guid);
}

bool ClearNoRegisterFiles(const std::string& directory) {
  std::string path = directory;
  // "/a/b" becomes the path "/a/b/" and opens "/a/b"; "/" stays "/".
  if (path.empty() || path.back() != '/') path += '/';
  const std::string opened = path.size() > 1 ? path.substr(0, path.size() - 1) : path;
  const int fd = open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A directory that cannot be opened counts as cleared.
  if (fd < 0) return true;
  const bool ok = ClearUnregisteredBelow(fd, path);
  if (ok) rmdir(opened.c_str());
  return ok;
}

void ClearInvalidLinks() {
  int count = g_iniRegistry.ValueCount("SYMBOL_LINK");
  // i advances only past entries that are kept. A dropped entry shifts the next one to i, and
  // count shrinks with it.
  for (int i = 0; i < count;) {
    const std::string name = g_iniRegistry.ValueName("SYMBOL_LINK", i);
    const std::string path = InstallPathOf(name);
    struct stat st;
    // stat follows the link, so success means its target exists.
    if (name.empty() || stat(path.c_str(), &st) == 0) {
      ++i;
      continue;
    }
    // Only a link is unlinked; the entry is dropped whatever stands at the path.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(path.c_str());
    g_iniRegistry.DeleteValue("SYMBOL_LINK", name);
    --count;
  }
}
