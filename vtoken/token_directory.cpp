/*
 * Keeps each token as an image file in one directory, with inserted tokens at the top level and
 * removed ones in the removed/ subdirectory, and moves tokens between the two by renames that
 * never overwrite. A per-image ImageLock guards every read and write of an image. An exclusive
 * flock on a lock file in the directory serializes the steps that hand out bus addresses: create,
 * insert and the renumbering in bus_tokens. Addresses are chosen by next_address from list(), so
 * removed images still reserve their old addresses. Names are checked by valid_token_name before
 * any path is built from them.
 */
#include "vtoken/token_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "vtoken/image_codec.h"

namespace vtoken {

namespace {

// Only entries ending in this suffix with a valid name before it are tokens; the temporary
// ".NAME.new" files and the lock file never match.
constexpr const char* kSuffix = ".vtoken";
constexpr const char* kRemovedDir = "removed";
constexpr const char* kDirectoryLock = ".vtoken.lock";
// Addresses handed out run from 2 up to this value on each bus.
constexpr uint16_t kMaxAddress = 999;

// Closes the directory lock descriptor at scope exit, which drops the flock held on it.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }

 private:
  int fd_;
};

// Example: "demo.vtoken" gives "demo"; ".vtoken" alone fails the size test, and the "removed"
// directory entry has no suffix.
bool name_of(const std::string& file, std::string& name) {
  size_t n = std::strlen(kSuffix);
  if (file.size() <= n || file.compare(file.size() - n, n, kSuffix) != 0) return false;
  name = file.substr(0, file.size() - n);
  return valid_token_name(name);
}

// lstat, so a symlink counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// No '/' is accepted, so a name cannot leave the directory; "../t" fails on its leading '.'.
bool valid_token_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Trailing slashes are dropped but "/" is kept: "/tmp/t//" becomes "/tmp/t".
TokenDirectory::TokenDirectory(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

std::optional<TokenDirectory> TokenDirectory::from_environment() {
  // secure_getenv returns null in secure-execution mode, so a privileged process gets no
  // directory.
  const char* dir = secure_getenv(kTokenDirVariable);
  if (!dir || !*dir) return std::nullopt;
  return TokenDirectory(dir);
}

std::string TokenDirectory::image_path(const std::string& name) const { return path_ + "/" + name + kSuffix; }
std::string TokenDirectory::removed_dir() const { return path_ + "/" + kRemovedDir; }
std::string TokenDirectory::removed_path(const std::string& name, bool make_room) const {
  // An existing removed/ directory is fine; any other mkdir failure throws.
  if (make_room && mkdir(removed_dir().c_str(), 0700) != 0 && errno != EEXIST)
    throw TokenError("cannot create " + removed_dir() + ": " + std::strerror(errno));
  return removed_dir() + "/" + name + kSuffix;
}
std::string TokenDirectory::transcript_path(const std::string& name) const {
  return path_ + "/" + name + ".transcript";
}

std::string TokenDirectory::existing_path(const std::string& name) const {
  if (!valid_token_name(name)) throw TokenError("'" + name + "' is not a valid token name");
  // An inserted image wins over a removed one of the same name.
  if (exists(image_path(name))) return image_path(name);
  if (exists(removed_path(name))) return removed_path(name);
  throw TokenError("no token named '" + name + "' in " + path_);
}

int TokenDirectory::lock_directory() const {
  std::string lock = path_ + "/" + kDirectoryLock;
  // O_NOFOLLOW refuses a symlink at the lock path. The caller owns the returned descriptor and
  // releases the lock by closing it.
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw TokenError("cannot open " + lock + ": " + std::strerror(errno));
  // flock is retried when a signal interrupts it; any other failure closes the descriptor before
  // throwing.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      throw TokenError("cannot lock " + lock + ": " + std::strerror(errno));
    }
  }
  return fd;
}

std::vector<TokenListing> TokenDirectory::scan(bool inserted) const {
  std::string dir = inserted ? path_ : removed_dir();
  std::vector<TokenListing> tokens;
  DIR* d = opendir(dir.c_str());
  // A missing directory, such as removed/ before any removal, gives an empty list.
  if (!d) return tokens;
  while (struct dirent* entry = readdir(d)) {
    TokenListing token;
    if (!name_of(entry->d_name, token.name)) continue;
    token.inserted = inserted;
    token.path = dir + "/" + entry->d_name;
    std::optional<UsbIdentity> usb = read_identity(token.path);
    // Files whose USB identity cannot be read are left out of the listing.
    if (!usb) continue;
    token.usb = *usb;
    tokens.push_back(token);
  }
  closedir(d);
  return tokens;
}

std::vector<TokenListing> TokenDirectory::list() const {
  std::vector<TokenListing> tokens = scan(true), removed = scan(false);
  tokens.insert(tokens.end(), removed.begin(), removed.end());
  // Ordered by name, and for the same name the inserted copy comes first, since true sorts above
  // false.
  std::sort(tokens.begin(), tokens.end(), [](const TokenListing& a, const TokenListing& b) {
    return a.name != b.name ? a.name < b.name : a.inserted > b.inserted;
  });
  return tokens;
}

// Example: used {2, 5} gives 6. When 999 is already taken, the lowest free address from 2 is used,
// and when all of 2 through 999 are taken it throws. Address 0 means none and reserves nothing.
uint16_t TokenDirectory::next_address(uint16_t bus) const {
  std::set<uint16_t> used;
  for (const auto& token : list())
    if (token.usb.bus == bus && token.usb.address) used.insert(token.usb.address);
  if (used.empty()) return 2;  // address 1 is the bus's root hub on a real bus
  if (*used.rbegin() < kMaxAddress) return *used.rbegin() + 1;
  for (uint16_t a = 2; a <= kMaxAddress; ++a)
    if (!used.count(a)) return a;
  throw TokenError("no free device address on bus " + std::to_string(bus));
}

void TokenDirectory::create(const std::string& name, const CardImage& image, bool inserted) {
  if (!valid_token_name(name)) throw TokenError("'" + name + "' is not a valid token name");
  if (mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST)
    throw TokenError("cannot create " + path_ + ": " + std::strerror(errno));
  // The removed/ directory is made before the lock is taken, so the temporary file can be created
  // inside it.
  if (!inserted) removed_path(name, true);
  FdCloser directory_lock(lock_directory());
  // Both locations are checked under the directory lock, so two concurrent creates cannot both
  // pass.
  if (exists(image_path(name)) || exists(removed_path(name)))
    throw TokenError("a token named '" + name + "' exists already");
  CardImage fresh = copy_image(image);
  // The address is picked while the lock is held, so a concurrent create or insert cannot pick the
  // same one.
  fresh.usb.address = inserted ? next_address(fresh.usb.bus) : 0;
  std::string target = inserted ? image_path(name) : removed_path(name);
  // Written under a dot name the bus scan ignores, then renamed in place whole.
  std::string temporary = (inserted ? path_ : removed_dir()) + "/." + name + ".new";
  // O_EXCL makes a second create of the same name fail here rather than share the temporary file.
  int fd = open(temporary.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw TokenError("cannot create " + temporary + ": " + std::strerror(errno));
  close(fd);
  try {
    std::optional<ImageLock> lock = ImageLock::acquire(temporary);
    if (!lock) throw TokenError("lost " + temporary);
    lock->save(fresh);
    // RENAME_NOREPLACE puts the finished image in place whole and never over an existing file.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
      throw TokenError("cannot create " + target + ": " + std::strerror(errno));
  } catch (...) {
    // On any failure the partly written temporary file is deleted before the error is passed on.
    unlink(temporary.c_str());
    throw;
  }
}

void TokenDirectory::insert(const std::string& name) {
  if (!valid_token_name(name)) throw TokenError("'" + name + "' is not a valid token name");
  FdCloser directory_lock(lock_directory());
  if (exists(image_path(name))) throw TokenError("token '" + name + "' is inserted already");
  // The removed image is locked before it is read, given an address and moved.
  std::optional<ImageLock> lock = ImageLock::acquire(removed_path(name));
  if (!lock) throw TokenError("no removed token named '" + name + "' in " + path_);
  CardImage image = lock->read();
  // next_address still sees this token's own old address in its removed image, so a re-insert
  // never gets the number it had before.
  image.usb.address = next_address(image.usb.bus);
  lock->save(image);
  if (renameat2(AT_FDCWD, removed_path(name).c_str(), AT_FDCWD, image_path(name).c_str(), RENAME_NOREPLACE) != 0)
    throw TokenError("cannot insert " + name + ": " + std::strerror(errno));
}

void TokenDirectory::remove(const std::string& name) {
  if (!valid_token_name(name)) throw TokenError("'" + name + "' is not a valid token name");
  // No directory lock is taken here; the image lock is held across the rename. The address stays
  // in the moved image.
  std::string target = removed_path(name, true);
  std::optional<ImageLock> lock = ImageLock::acquire(image_path(name));
  if (!lock) throw TokenError("no inserted token named '" + name + "' in " + path_);
  if (renameat2(AT_FDCWD, image_path(name).c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    throw TokenError("cannot remove " + name + ": " + std::strerror(errno));
}

std::vector<TokenListing> TokenDirectory::bus_tokens() {
  // True when any inserted token has no address or repeats a (bus, address) pair.
  auto needs_address = [](const std::vector<TokenListing>& tokens) {
    std::set<std::pair<uint16_t, uint16_t>> seen;
    for (const auto& t : tokens)
      if (!t.usb.address || !seen.insert({t.usb.bus, t.usb.address}).second) return true;
    return false;
  };
  auto by_name = [](const TokenListing& a, const TokenListing& b) { return a.name < b.name; };
  std::vector<TokenListing> tokens = scan(true);
  // The fast path takes no lock. Renumbering happens only under the directory lock and after a
  // rescan, so another process's work is seen.
  if (needs_address(tokens)) {
    // A file copied in by hand: number it as the tool would. Every process
    // decides the same way: the first name keeps a shared address.
    FdCloser directory_lock(lock_directory());
    tokens = scan(true);
    // Sorting by name makes every process keep the same token. Example: a and b both at 1:2, so a
    // keeps 2 and b gets next_address = 3.
    std::sort(tokens.begin(), tokens.end(), by_name);
    std::set<std::pair<uint16_t, uint16_t>> taken;
    for (auto& token : tokens) {
      if (token.usb.address && taken.insert({token.usb.bus, token.usb.address}).second) continue;
      std::optional<ImageLock> lock = ImageLock::acquire(token.path);
      // A token whose image vanished since the scan is skipped, and any that end with address 0
      // are dropped below.
      if (!lock) continue;
      CardImage image = lock->read();
      image.usb.address = next_address(image.usb.bus);
      lock->save(image);
      token.usb.address = image.usb.address;
      taken.insert({token.usb.bus, token.usb.address});
    }
    tokens.erase(std::remove_if(tokens.begin(), tokens.end(), [](const TokenListing& t) { return !t.usb.address; }),
                 tokens.end());
  }
  // Returned ordered by bus and then by address.
  std::sort(tokens.begin(), tokens.end(), [](const TokenListing& a, const TokenListing& b) {
    return a.usb.bus != b.usb.bus ? a.usb.bus < b.usb.bus : a.usb.address < b.usb.address;
  });
  return tokens;
}

CardImage TokenDirectory::read(const std::string& name) const {
  std::optional<ImageLock> lock = ImageLock::acquire(existing_path(name));
  // The file can be removed or inserted between existing_path and the lock.
  if (!lock) throw TokenError("token '" + name + "' vanished");
  return lock->read();
}

void TokenDirectory::update(const std::string& name, const std::function<void(CardImage&)>& change) {
  std::optional<ImageLock> lock = ImageLock::acquire(existing_path(name));
  if (!lock) throw TokenError("token '" + name + "' vanished");
  // Read, change and save all happen under one image lock, so concurrent updates do not lose each
  // other's changes.
  CardImage image = lock->read();
  change(image);
  lock->save(image);
}

void TokenDirectory::put_card(const std::string& name, const CardImage& card) {
  update(name, [&](CardImage& image) {
    // The USB identity is kept, so a TokenLink opened on this token still matches and keeps
    // working.
    const UsbIdentity usb = image.usb;
    image = copy_image(card);
    image.usb = usb;
  });
}

}  // namespace vtoken
