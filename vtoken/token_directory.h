// The directory of virtual tokens (QV_VTOKEN_DIR): every "NAME.vtoken" file in
// it is a token on the virtual USB bus; "removed/NAME.vtoken" is a token that
// was pulled out and keeps its contents. "NAME.transcript" beside the images
// is a token's transcript.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vtoken/card_image.h"
#include "vtoken/image_lock.h"

namespace vtoken {

constexpr const char* kTokenDirVariable = "QV_VTOKEN_DIR";

struct TokenListing {
  std::string name;
  bool inserted = false;
  std::string path;
  UsbIdentity usb;
};

// Letters, digits, '.', '_' and '-', at most 64, not starting with '.' or '-'.
bool valid_token_name(const std::string& name);

class TokenDirectory {
 public:
  explicit TokenDirectory(std::string path);
  // The directory QV_VTOKEN_DIR names; nothing when it is unset or empty.
  static std::optional<TokenDirectory> from_environment();

  const std::string& path() const { return path_; }
  std::string image_path(const std::string& name) const;
  // Where a removed token is kept; with `make_room`, creating its directory.
  std::string removed_path(const std::string& name, bool make_room = false) const;
  std::string transcript_path(const std::string& name) const;

  // Writes a new token (inserted with a fresh bus address, or removed).
  void create(const std::string& name, const CardImage& image, bool inserted);
  // Puts a removed token back on the bus with a fresh address, as a real
  // re-insertion gives the device a new number.
  void insert(const std::string& name);
  // Pulls an inserted token out; open handles on it fail from then on.
  void remove(const std::string& name);

  std::vector<TokenListing> list() const;
  // The tokens on the bus, giving an address to any that lacks one or shares
  // one with another token of its bus. Ordered by bus, then address.
  std::vector<TokenListing> bus_tokens();

  CardImage read(const std::string& name) const;
  void update(const std::string& name, const std::function<void(CardImage&)>& change);
  // Gives the token a copy of another image's card (its files, PINs, keys
  // and armed faults), keeping its own USB identity.
  void put_card(const std::string& name, const CardImage& card);

 private:
  std::string existing_path(const std::string& name) const;
  std::string removed_dir() const;
  std::vector<TokenListing> scan(bool inserted) const;
  uint16_t next_address(uint16_t bus) const;
  int lock_directory() const;

  std::string path_;
};

}  // namespace vtoken
