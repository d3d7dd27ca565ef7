// KeyMaintain: the 16-byte key-maintenance key of the token's PKI
// application, under which WRITE KEY travels. It is never compiled in: it is
// read, for each use, from "conf/tsp_kx31.key" under the driver's install
// root, and wiped when the holder goes out of scope.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "runtime/wiped_buffer.h"

class KeyMaintain {
 public:
  static constexpr int kLength = 16;

  // Throws std::bad_alloc when no memory is left for the key.
  KeyMaintain() = default;
  KeyMaintain(const KeyMaintain&) = delete;
  KeyMaintain& operator=(const KeyMaintain&) = delete;

  // Reads the key file under the install root (the environment root, or the
  // built-in default). False, and nothing held, when the file is missing, is
  // not a regular file owned by root or by this process's user, can be read
  // or written by group or others, or does not hold 32 hexadecimal digits
  // (a trailing newline allowed).
  bool Load();
  bool LoadFrom(const std::string& path);

  const uint8_t* Bytes() const { return m_key.Data(); }

 private:
  WipedBuffer m_key{size_t{kLength}};
};

// Where the key file lives under a root.
std::string KeyMaintainPath(const std::string& root);
