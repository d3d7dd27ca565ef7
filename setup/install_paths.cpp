/*
 * Checks and maps the installer's names: whether a GUID or a package path is valid, where a name
 * lands under kInstallRoot, the registry key of a path, and whether a path escapes the install
 * root once links are resolved. Only LeavesInstallRoot touches the file system, through stat and
 * realpath.
 */
#include "setup/install_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "setup/setup_globals.h"

namespace {

// The canonical form of an existing path, empty when it cannot be resolved.
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

bool IsValidGuid(const std::string& guid, bool allowEmpty) {
  if (guid.empty()) return allowEmpty;
  if (guid == "." || guid == "..") return false;
  for (char c : guid) {
    // Refuses control characters and anything above '~'; where char is signed, bytes above 127 are
    // negative and are refused as well.
    if (c < 32 || c > 126 || c == '/' || c == ';' || c == '#' || c == '[' || c == '=') return false;
  }
  return true;
}

bool IsConfinedName(const std::string& name) {
  if (name.empty()) return false;
  // "/a//b" fails on the empty component between the slashes, and "a/b/" fails on its empty last
  // component.
  size_t start = name[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty() || component == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string InstallPathOf(const std::string& name) {
  return !name.empty() && name[0] == '/' ? name : std::string(kInstallRoot) + name;
}

std::string FileKeyOf(const std::string& path) {
  const size_t so = path.find(".so");
  return so == std::string::npos ? path : path.substr(0, so + 3);
}

bool LeavesInstallRoot(const std::string& path) {
  const std::string root = Resolved(kInstallRoot);
  if (root.empty()) return false;
  std::string existing = DirectoryOf(path);
  struct stat st;
  while (!existing.empty() && existing != "/" && stat(existing.c_str(), &st) != 0) existing = DirectoryOf(existing);
  const std::string resolved = Resolved(existing);
  // A path is inside when it equals the root or starts with the root plus '/', so "/rootx" is not
  // inside "/root". An ancestor that cannot be resolved leaves resolved empty, which counts as
  // outside.
  return resolved != root && resolved.compare(0, root.size() + 1, root + "/") != 0;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}
