#include "runtime/fifo_placement.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "runtime/msg_log.h"

namespace okyra {

namespace {

const char kTag[] = "IPC_CHANNEL";
// How often PutFifoInPlace looks at the name again after the entry there
// changed under it; each time takes its owner a remove and a remake between
// two system calls of ours.
const int kLooks = 8;
// How many random names a staging FIFO or a directory moved aside tries.
const int kNameTries = 8;

// "~" or ".aside-" and 16 random lower-case hex digits; empty when no
// random bytes came (errno set).
std::string RandomSuffix(const char* lead) {
  uint64_t random = 0;
  ssize_t got;
  do {
    got = getrandom(&random, sizeof random, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof random)) return std::string();
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return lead + std::string(hex);
}

const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "entry";
}

// "user 1000 (alice)", or "user 1000" where the user has no name.
std::string UserText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

// Whether some process has the FIFO at path open for reading: an open for
// writing that neither blocks nor follows a link succeeds only then.
bool IsRead(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool fifo = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  close(fd);
  return fifo;
}

// Renames the entry at from to path, ".aside-" and 16 random hex digits,
// where nothing stands: nothing is replaced. The new name, or empty (errno
// set).
std::string MoveAside(const std::string& from, const std::string& path) {
  for (int i = 0; i < kNameTries; ++i) {
    const std::string suffix = RandomSuffix(".aside-");
    if (suffix.empty()) return std::string();
    const std::string aside = path + suffix;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

// The directory at path (st) and the staging FIFO change places; the
// directory then moves on from the staging name to a name aside. False,
// errno set, where nothing changed.
bool ExchangeWithDirectory(const std::string& staging, const std::string& path, const struct stat& st) {
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
  const std::string owner = UserText(st.st_uid);
  const std::string aside = MoveAside(staging, path);
  if (aside.empty()) {
    MsgLogError(kTag, "CIpcChannel::CreateFresh(), the directory of %s that stood at %s is now %s, errno :%d",
                owner.c_str(), path.c_str(), staging.c_str(), errno);
  } else {
    MsgLogError(kTag, "CIpcChannel::CreateFresh(), moved the directory of %s that stood at %s aside to %s",
                owner.c_str(), path.c_str(), aside.c_str());
  }
  return true;
}

}  // namespace

std::string MakeStagingFifo(const std::string& path, mode_t mode) {
  for (int i = 0; i < kNameTries; ++i) {
    const std::string suffix = RandomSuffix("~");
    if (suffix.empty()) return std::string();
    const std::string staging = path + suffix;
    if (mkfifo(staging.c_str(), mode) == 0) return staging;
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

FifoPlacement PutFifoInPlace(const std::string& staging, const std::string& path) {
  const uid_t self = geteuid();
  for (int look = 0; look < kLooks; ++look) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT &&
          renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return FifoPlacement::kPlaced;
      // Taken meanwhile: looked at again.
      if (errno == EEXIST) continue;
      MsgLogError(kTag, "CIpcChannel::CreateFresh(), can't put %s in place of %s, errno :%d", staging.c_str(),
                  path.c_str(), errno);
      return FifoPlacement::kFailed;
    }
    if (S_ISFIFO(st.st_mode) && (st.st_uid == self || st.st_uid == 0) && IsRead(path)) {
      MsgLogError(kTag, "CIpcChannel::CreateFresh(), %s is a FIFO of %s that a process reads: a server runs there",
                  path.c_str(), UserText(st.st_uid).c_str());
      return FifoPlacement::kServed;
    }
    if (S_ISDIR(st.st_mode)) {
      if (ExchangeWithDirectory(staging, path, st)) return FifoPlacement::kPlaced;
      if (errno == EINVAL) {
        // No exchange on this file system: the directory moves aside
        // first, and the FIFO takes the free name at the next look.
        const std::string aside = MoveAside(path, path);
        if (!aside.empty()) {
          MsgLogError(kTag, "CIpcChannel::CreateFresh(), moved the directory of %s that stood at %s aside to %s",
                      UserText(st.st_uid).c_str(), path.c_str(), aside.c_str());
          continue;
        }
      }
    } else if (rename(staging.c_str(), path.c_str()) == 0) {
      if (!S_ISFIFO(st.st_mode) || st.st_uid != self)
        MsgLogError(kTag, "CIpcChannel::CreateFresh(), replaced the %s of %s that stood at %s", KindOf(st.st_mode),
                    UserText(st.st_uid).c_str(), path.c_str());
      return FifoPlacement::kPlaced;
    }
    // Gone, or made a directory, since the look: looked at again.
    if (errno == ENOENT || errno == EISDIR) continue;
    if (errno == EPERM || errno == EACCES) {
      MsgLogError(kTag, "CIpcChannel::CreateFresh(), %s is a %s of %s, which %s may not replace: its owner or root "
                  "must remove it",
                  path.c_str(), KindOf(st.st_mode), UserText(st.st_uid).c_str(), UserText(self).c_str());
      return FifoPlacement::kRefused;
    }
    MsgLogError(kTag, "CIpcChannel::CreateFresh(), can't put %s in place of %s, errno :%d", staging.c_str(),
                path.c_str(), errno);
    return FifoPlacement::kFailed;
  }
  MsgLogError(kTag, "CIpcChannel::CreateFresh(), the entry at %s kept changing while it was looked at",
              path.c_str());
  return FifoPlacement::kFailed;
}

}  // namespace okyra
