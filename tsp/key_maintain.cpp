/*
 * Reads the key from a hex text file. The file is opened without following a final symlink and is
 * checked through the open descriptor, so the file checked is the file read. It is then read once
 * into a wiped 34-byte buffer and decoded from 32 hex digits.
 */
#include "tsp/key_maintain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tsp/driver_settings.h"

namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FileIsPrivate(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

std::string KeyMaintainPath(const std::string& root) { return root + "/conf/tsp_kx31.key"; }

bool KeyMaintain::Load() { return LoadFrom(KeyMaintainPath(tsp::GetInstallRoot())); }

bool KeyMaintain::LoadFrom(const std::string& path) {
  m_key.Wipe();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  WipedBuffer text(2 * kLength + 2);
  ssize_t got = FileIsPrivate(fd) ? read(fd, text.Data(), text.Size()) : -1;
  close(fd);
  // A single trailing newline is dropped. A read of 34 bytes means the file is too long, and it
  // fails the length test.
  if (got == 2 * kLength + 1 && text[2 * kLength] == '\n') --got;
  bool ok = got == 2 * kLength;
  for (int i = 0; ok && i < kLength; ++i) {
    const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    ok = high >= 0 && low >= 0;
    m_key[i] = uint8_t(high << 4 | low);
  }
  if (!ok) m_key.Wipe();
  return ok;
}
