// What the tests of forged cache entries share. Any client of the daemon can
// write its file cache, and the cache holds the public volume's directory
// and whole files: here another local user writes entries over the daemon's
// FIFO, and the public volume is read as the card holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "p11/token_records/fat8_records.h"
#include "tests/e2e/private_secrets_fixture.h"

namespace qvtest {

using Fat8Entries = std::vector<FAT8_DIR_ENTRY>;
// Cache entries of the public volume by file id (0: the directory).
using ForgedFiles = std::map<uint8_t, Bytes>;

// A directory's entries, its own first, and back.
Fat8Entries EntriesOf(const Bytes& directory);
Bytes BytesOf(const Fat8Entries& entries);

// A volume as its data file holds it: its header, and its files by id with
// their directory entries and bytes. The volume is expected to be clean.
struct PublicVolume {
  FAT8_HEADER header{};
  Fat8Entries entries;
  std::map<uint8_t, Bytes> contents;

  explicit PublicVolume(const Bytes& image);
  // The directory indexes of the files with that attribute.
  std::vector<size_t> WithAttribute(uint8_t ucAttribute) const;
  // The largest part file: an object's value, read only when first needed.
  size_t LargestPart() const;
  // The directory index of the file with that id.
  size_t IndexOf(uint8_t ucFileId) const;
};

class ForgedCacheTest : public PrivateSecretsTest {
 protected:
  // The IPC directory open to every local user, as /tmp is.
  void SetUp() override;

  // The public data file as the card holds it, and written over.
  Bytes PublicFile() { return DataFile(vtoken::kFidPublicData); }
  void SetPublicFile(const Bytes& bytes) { SetDataFile(vtoken::kFidPublicData, bytes); }
  // A new daemon in place of the running one: its file cache starts empty.
  // whileStopped runs while no daemon runs.
  void RestartDaemon(const std::function<void()>& whileStopped = {});
  // What any local user can send: these cache entries of the public volume,
  // each replacing what the cache held, written by a client of the
  // daemon's FIFO in a process of its own, of another user (nobody) when
  // the test runs as root.
  static void WriteForgery(const ForgedFiles& forged);
};

}  // namespace qvtest
