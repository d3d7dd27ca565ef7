// Exclusive use of one card-image file across processes. The lock is an
// flock on the file; because every save replaces the file by a new one
// (temporary file and rename in the same directory), taking the lock checks
// that the path still names the locked file, and a save moves the lock to the
// new file before it becomes visible.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "vtoken/card_image.h"

namespace vtoken {

struct TokenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A card-image file kept open, so that its inode cannot be reused by a later
// save: while it is held, a path naming its device and inode names this file.
// A process holds the file its cached image came from.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  ~HeldFile();

 private:
  friend class ImageLock;
  explicit HeldFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class ImageLock {
 public:
  // Locks the image at `path`; nothing when there is no such file.
  static std::optional<ImageLock> acquire(const std::string& path);

  ImageLock(ImageLock&& other) noexcept;
  ImageLock& operator=(ImageLock&&) = delete;
  ImageLock(const ImageLock&) = delete;
  ~ImageLock();

  // The locked file, to compare with later.
  HeldFile hold() const;
  // Whether the locked file is `held`, unchanged.
  bool is(const HeldFile& held) const;
  CardImage read() const;
  // Saves atomically; the lock stays held on the new file.
  void save(const CardImage& image);
  // Moves the image to `target` (replacing it), keeping it locked.
  void move_to(const std::string& target);

 private:
  ImageLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The USB identity in the header of the image at `path`, read without a lock
// (a saved image is always whole); nothing when it is not a card image.
std::optional<UsbIdentity> read_identity(const std::string& path);

}  // namespace vtoken
