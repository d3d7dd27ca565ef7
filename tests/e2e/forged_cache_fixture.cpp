/*
 * Helpers for the forged-cache tests. A checked image of the public volume is split into its
 * header, directory entries and file contents, which tests search by attribute, size or id. The
 * fixture opens the IPC directory to every user, restarts the daemon with an empty cache, and
 * sends forged cache writes from a child process that runs as another user when root.
 */
#include "tests/e2e/forged_cache_fixture.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/fat8/io_wrapper.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_ipc_client.h"
#include "vtoken/card_image.h"

namespace qvtest {

namespace {

// Another local user.
constexpr uid_t kOtherUser = 65534;

}  // namespace

Fat8Entries EntriesOf(const Bytes& directory) {
  // The count rounds down, so a trailing partial entry is dropped.
  Fat8Entries entries(directory.size() / sizeof(FAT8_DIR_ENTRY));
  std::memcpy(entries.data(), directory.data(), entries.size() * sizeof(FAT8_DIR_ENTRY));
  return entries;
}

Bytes BytesOf(const Fat8Entries& entries) {
  Bytes bytes(entries.size() * sizeof(FAT8_DIR_ENTRY));
  std::memcpy(bytes.data(), entries.data(), bytes.size());
  return bytes;
}

PublicVolume::PublicVolume(const Bytes& image) {
  const Fat8Check check = CheckFat8Image(image);
  EXPECT_TRUE(check.Clean()) << check.Describe();
  std::memcpy(&header, image.data(), sizeof header);
  // Content 0 is the directory file; at throws if the check found none.
  entries = EntriesOf(check.contents.at(0));
  contents = check.contents;
}

std::vector<size_t> PublicVolume::WithAttribute(uint8_t ucAttribute) const {
  std::vector<size_t> found;
  // Starting at 1 skips entry 0, the directory's own entry.
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].ucAttribute == ucAttribute) found.push_back(i);
  return found;
}

size_t PublicVolume::LargestPart() const {
  size_t largest = 0;
  for (const size_t i : WithAttribute(FAT8_ATTR_OBJECT_PART))
    if (largest == 0 || entries[i].usSize > entries[largest].usSize) largest = i;
  return largest;
}

size_t PublicVolume::IndexOf(uint8_t ucFileId) const {
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].ucFileId == ucFileId) return i;
  ADD_FAILURE() << "no file " << int{ucFileId};
  return 0;
}

void ForgedCacheTest::SetUp() {
  PrivateSecretsTest::SetUp();
  // Mode 01777 makes the directory world-writable with the sticky bit, so the other user's process
  // can reach it.
  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);
}

void ForgedCacheTest::RestartDaemon(const std::function<void()>& whileStopped) {
  EXPECT_EQ(stack_.Daemon().Stop(SIGKILL), -1);
  if (whileStopped) whileStopped();
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
}

void ForgedCacheTest::WriteForgery(const ForgedFiles& forged) {
  ChildProcess forger([&] {
    // The order matters: groups and gid must change while still root, because after setresuid they
    // no longer can.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                           setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
      return 1;
    // The low 20 bits of the pid go into the id, so each child gets its own.
    RawIpcClient client(0x7E200000u | static_cast<uint32_t>(getpid() & 0xFFFFF));
    for (const auto& [ucFileId, bytes] : forged) {
      // The size field counts only the file bytes appended after this header.
      const CACHE_WRITE_REQUEST head = {REAL_FILE_PUBLIC, ucFileId, static_cast<uint32_t>(bytes.size()),
                                        CACHE_MODE_REPLACE};
      Bytes request(sizeof head);
      std::memcpy(request.data(), &head, sizeof head);
      request.insert(request.end(), bytes.begin(), bytes.end());
      RawIpcClient::Message reply;
      if (!client.Call(kSlot0, CMD_WRITE_CACHE, request, &reply)) return 2;
      if (reply.head.ulCode != CMDR_OK) return 3;
    }
    return 0;
  });
  ASSERT_EQ(forger.Wait(), 0) << "the forger's cache writes";
}

}  // namespace qvtest
