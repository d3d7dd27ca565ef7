#include "vtoken/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vtoken/image_codec.h"

namespace vtoken {

namespace {

constexpr off_t kMaxImageSize = 4 << 20;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw TokenError(what + " " + path + ": " + std::strerror(errno));
}

void lock_exclusive(int fd, const std::string& path) {
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) fail("cannot lock", path);
}

void write_all(int fd, const WipedBuffer& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.Size()) {
    ssize_t n = write(fd, bytes.Data() + done, bytes.Size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", path);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) close(fd_);
}

std::optional<ImageLock> ImageLock::acquire(const std::string& path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      fail("cannot open", path);
    }
    ImageLock lock(fd, path);
    lock_exclusive(fd, path);
    struct stat held, named;
    if (fstat(fd, &held) != 0) fail("cannot inspect", path);
    if (!S_ISREG(held.st_mode)) throw TokenError(path + " is not a regular file");
    // A save or a removal may have replaced the file while we waited.
    if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return lock;
  }
}

ImageLock::ImageLock(ImageLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

ImageLock::~ImageLock() {
  if (fd_ >= 0) close(fd_);
}

HeldFile ImageLock::hold() const {
  // A file of its own, not a duplicate: a duplicate would share, and so keep,
  // the lock. Under the lock the path names the locked file.
  HeldFile held(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat a, b;
  if (held.fd_ < 0 || fstat(held.fd_, &a) != 0 || fstat(fd_, &b) != 0) fail("cannot hold", path_);
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) throw TokenError(path_ + " changed while locked");
  return held;
}

bool ImageLock::is(const HeldFile& held) const {
  struct stat a, b;
  if (held.fd_ < 0 || fstat(fd_, &a) != 0 || fstat(held.fd_, &b) != 0) return false;
  // Saves always make a new file; size and time catch an edit in place.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

CardImage ImageLock::read() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) fail("cannot inspect", path_);
  if (st.st_size > kMaxImageSize) throw TokenError(path_ + " is too large to be a card image");
  // An image holds the card's secrets.
  WipedBuffer bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.Size()) {
    ssize_t n = pread(fd_, bytes.Data() + done, bytes.Size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", path_);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  try {
    return decode_image(bytes.Data(), done);
  } catch (const ImageFormatError& e) {
    throw TokenError(path_ + ": " + e.what());
  }
}

void ImageLock::save(const CardImage& image) {
  std::string temporary = path_;
  size_t slash = temporary.rfind('/');
  temporary.insert(slash == std::string::npos ? 0 : slash + 1, ".");
  temporary += ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a temporary file beside", path_);
  ImageLock fresh(fd, path_);
  try {
    struct stat old;
    if (fstat(fd_, &old) == 0 && geteuid() == 0 && old.st_uid != 0) {
      // Keep a user's image the user's when the daemon saves it as root.
      if (fchown(fd, old.st_uid, old.st_gid) != 0) fail("cannot hand over", temporary);
    }
    write_all(fd, encode_image(image), temporary);
    lock_exclusive(fd, temporary);
    if (rename(temporary.c_str(), path_.c_str()) != 0) fail("cannot replace", path_);
  } catch (...) {
    unlink(temporary.c_str());
    throw;
  }
  std::swap(fd_, fresh.fd_);
}

void ImageLock::move_to(const std::string& target) {
  if (rename(path_.c_str(), target.c_str()) != 0) fail("cannot move", path_);
  path_ = target;
}

std::optional<UsbIdentity> read_identity(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  uint8_t header[kImageHeaderSize];
  ssize_t n = read(fd, header, sizeof header);
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular || n != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  return decode_identity(header, sizeof header);
}

}  // namespace vtoken
