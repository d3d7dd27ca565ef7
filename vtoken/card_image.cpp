#include "vtoken/card_image.h"

#include <openssl/crypto.h>

namespace vtoken {

CardImage::~CardImage() {
  OPENSSL_cleanse(key_maintain.data(), key_maintain.size());
  OPENSSL_cleanse(user_pin.block.data(), user_pin.block.size());
  OPENSSL_cleanse(so_pin.block.data(), so_pin.block.size());
  for (auto& key : keys) wipe(key.private_exponent);
}

ElementaryFile* CardImage::find_file(uint16_t fid) {
  for (auto& file : files)
    if (file.fid == fid) return &file;
  return nullptr;
}

const ElementaryFile* CardImage::find_file(uint16_t fid) const {
  return const_cast<CardImage*>(this)->find_file(fid);
}

}  // namespace vtoken
