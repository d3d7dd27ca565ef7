/*
 * Linear lookup of an elementary file by id, null if absent; the const form reuses it.
 */
#include "vtoken/card_image.h"

namespace vtoken {

ElementaryFile* CardImage::find_file(uint16_t fid) {
  for (auto& file : files)
    if (file.fid == fid) return &file;
  return nullptr;
}

const ElementaryFile* CardImage::find_file(uint16_t fid) const {
  return const_cast<CardImage*>(this)->find_file(fid);
}

}  // namespace vtoken
