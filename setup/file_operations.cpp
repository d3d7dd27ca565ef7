/*
 * Creates, copies and removes files and directories with POSIX calls. CopyFile streams the content
 * through CopyContent and WriteAll into a temporary file beside the target, then renames it into
 * place. DeleteDir opens the directory without following a link. EmptyDirectory then works through
 * it by descriptor with fstatat, openat and unlinkat, so each name is looked up inside the
 * directory already opened, recursing into subdirectories.
 */
#include "setup/file_operations.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "setup/install_paths.h"
#include "setup/setup_messages.h"

namespace {

constexpr size_t kCopyBlock = 4096;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    // A write interrupted before any byte is retried; a zero-byte write counts as failure, so the
    // loop cannot run without progress.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies everything from one descriptor to the other.
bool CopyContent(int from, int to) {
  char block[kCopyBlock];
  for (;;) {
    const ssize_t got = read(from, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // A read of 0 is end of file, which makes the copy complete.
    if (got == 0) return true;
    if (!WriteAll(to, block, static_cast<size_t>(got))) return false;
  }
}

// The path without trailing '/' (but "/" stays), so that opening it with
// O_NOFOLLOW does not follow a link at its last component.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Removes the entries of the directory open at fd, which it closes, as
// DeleteDir describes; false at the first entry of its own that stays.
bool EmptyDirectory(int fd) {
  // On success fdopendir takes over fd and the closedir below closes it; on failure fd is closed
  // here.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return true;
  }
  // All names are collected before anything is removed, so removals do not disturb the readdir
  // stream.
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
      // An entry that cannot be examined is still tried with unlinkat, and the result of that
      // attempt is not checked.
      unlinkat(at, name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A subdirectory is emptied recursively and then removed; failures inside it do not change
      // ok, so the scan goes on.
      if (sub >= 0) EmptyDirectory(sub);
      unlinkat(at, name.c_str(), AT_REMOVEDIR);
    } else if (unlinkat(at, name.c_str(), 0) != 0) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool createdir(const std::string& path, mode_t mode) {
  struct stat st;
  // A path that already resolves to a directory returns at once, and its modes are left as they
  // are.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // Levels are built by prefix: for "/a/b/c", the leading '/' is skipped and "/a", "/a/b" and
  // "/a/b/c" are checked in turn; end > start skips the empty components that "//" makes.
  size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const std::string level = path.substr(0, end);
      if (stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        bool made = mkdir(level.c_str(), mode) == 0;
        // mkdir applies the file-creation mask; the level gets the mode itself.
        const int fd = made ? open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        made = fd >= 0 && fchmod(fd, mode) == 0;
        if (fd >= 0) close(fd);
        if (!made) {
          PrintMessage(kMessageLevelError, "Create dir error\n");
          return false;
        }
      }
    }
    start = end + 1;
  }
  return true;
}

bool CopyFile(const std::string& source, const std::string& target, mode_t mode) {
  const std::string directory = DirectoryOf(target);
  if (!directory.empty() && !createdir(directory, 0755)) return false;
  const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    PrintMessage(kMessageLevelError, "Open read file error\n");
    return false;
  }
  // The temporary file sits in the target's directory, so the rename stays on one file system and
  // replaces the target in one step; mkostemp fills in the X's with a unique suffix.
  std::string temp = (directory.empty() ? std::string(".") : directory) + "/.qvsetup-XXXXXX";
  const int to = mkostemp(temp.data(), O_CLOEXEC);
  if (to < 0) {
    PrintMessage(kMessageLevelError, "Open write file error\n");
    close(from);
    return false;
  }
  bool ok = CopyContent(from, to);
  ok = ok && fsync(to) == 0;
  ok = ok && fchmod(to, mode) == 0;
  // The temporary descriptor is always closed, and a failed close also fails the copy, since write
  // errors can surface only at close.
  ok = (close(to) == 0) && ok;
  close(from);
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  // After any failure the temporary file is removed and the target is left as it was.
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool DeleteFile(const std::string& path) {
  struct stat st;
  // Nothing at the path counts as already deleted.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return true;
  if (unlink(path.c_str()) != 0) {
    PrintMessage(kMessageLevelError, "remove file error\n");
    return false;
  }
  return true;
}

bool CreateSymLink(const std::string& link, const std::string& target) {
  if (symlink(target.c_str(), link.c_str()) == 0) return true;
  // An entry already at the link path is unlinked and the symlink is tried once more; a directory
  // there makes unlink fail, which gives false.
  if (errno != EEXIST || unlink(link.c_str()) != 0) return false;
  return symlink(target.c_str(), link.c_str()) == 0;
}

bool DeleteDir(const std::string& path) {
  const std::string directory = WithoutTrailingSlash(path);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  if (!EmptyDirectory(fd)) return false;
  // The result of rmdir is not checked, so true is returned even when a subdirectory that could
  // not be emptied keeps the directory in place.
  rmdir(directory.c_str());
  return true;
}
