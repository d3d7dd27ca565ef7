#include "tsp/key_maintain.h"

#include <fcntl.h>
#include <openssl/crypto.h>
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

KeyMaintain::~KeyMaintain() { OPENSSL_cleanse(m_key, sizeof m_key); }

bool KeyMaintain::Load() { return LoadFrom(KeyMaintainPath(tsp::GetInstallRoot())); }

bool KeyMaintain::LoadFrom(const std::string& path) {
  OPENSSL_cleanse(m_key, sizeof m_key);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  uint8_t text[2 * kLength + 2];
  ssize_t got = FileIsPrivate(fd) ? read(fd, text, sizeof text) : -1;
  close(fd);
  if (got == 2 * kLength + 1 && text[2 * kLength] == '\n') --got;
  bool ok = got == 2 * kLength;
  for (int i = 0; ok && i < kLength; ++i) {
    const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    ok = high >= 0 && low >= 0;
    m_key[i] = uint8_t(high << 4 | low);
  }
  OPENSSL_cleanse(text, sizeof text);
  if (!ok) OPENSSL_cleanse(m_key, sizeof m_key);
  return ok;
}
