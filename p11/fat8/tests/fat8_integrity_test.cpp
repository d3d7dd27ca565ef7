// Volumes shared by processes and volumes whose writes fail: what the token
// holds afterwards always mounts, never mixes two files' clusters, and reads
// back the same through the daemon's cache as from the token.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

// One process: its file system over the token's two data files. Every
// bracket marks its volume for reading first, as each token lock does.
struct Process {
  explicit Process(CMemoryToken& token) : pub(token, REAL_FILE_PUBLIC), pri(token, REAL_FILE_PRIVATE) {}

  // Runs work on the mounted volume and writes it back; false when any of
  // it failed.
  bool Bracket(bool bPrivate, const std::function<bool(CFAT8Volume*)>& work) {
    CFAT8Volume* pVolume = fs.OpenVolume(bPrivate ? &pri : &pub);
    if (pVolume == nullptr) return false;
    pVolume->SetNeedsLoad();
    if (!pVolume->Mount(false)) return false;
    const bool bOk = work(pVolume);
    return pVolume->Unmount() && bOk;
  }
  // The process ends: whatever could not be written back is dropped.
  void Exit() {
    if (CFAT8Volume* pVolume = fs.GetCurrentVolume()) {
      if (!pVolume->Unmount()) pVolume->Discard();
    }
  }

  CMemoryRealFile pub;
  CMemoryRealFile pri;
  CFAT8FileSystem fs;
};

// Every file of the volume loads through the module and equals what the
// token's bytes hold.
void ExpectReadable(CMemoryToken& token, uint8_t ucIndex) {
  const Fat8Check check = CheckFat8Image(token.File(ucIndex));
  ASSERT_TRUE(check.Sound()) << "real file " << int{ucIndex} << ": " << check.Describe();
  Process reader(token);
  ASSERT_TRUE(reader.Bracket(ucIndex == REAL_FILE_PRIVATE, [&](CFAT8Volume* pVolume) {
    uint8_t ucCount = 0;
    uint8_t ids[255];
    EXPECT_TRUE(pVolume->GetFileList(&ucCount, ids));
    for (uint8_t i = 0; i < ucCount; ++i) {
      std::vector<uint8_t> bytes;
      EXPECT_TRUE(LoadFile(pVolume, ids[i], &bytes)) << "file " << int{ids[i]};
      EXPECT_EQ(bytes, check.contents.at(ids[i])) << "file " << int{ids[i]};
    }
    return true;
  }));
}

TEST(Fat8Integrity, TwoProcessesInterleavingSeeEachOthersFiles) {
  CMemoryToken token(4368, 4368);
  Process a(token), b(token);
  ASSERT_NE(a.fs.FormatVolume(&a.pub), nullptr);
  ASSERT_NE(a.fs.FormatVolume(&a.pri), nullptr);
  a.Exit();
  for (uint8_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(int{round});
    const uint8_t ucMine = round, ucTheirs = static_cast<uint8_t>(100 + round);
    ASSERT_TRUE(a.Bracket(round % 2 == 0, [&](CFAT8Volume* pVolume) {
      return SaveFile(pVolume, ucMine, FAT8_ATTR_OBJECT_INDEX, Pattern(ucMine, 20 + round * 7));
    }));
    ASSERT_TRUE(b.Bracket(round % 2 == 0, [&](CFAT8Volume* pVolume) {
      std::vector<uint8_t> bytes;
      // B sees what A just wrote, and removes every third of A's files.
      if (!LoadFile(pVolume, ucMine, &bytes) || bytes != Pattern(ucMine, 20 + round * 7)) return false;
      if (round % 3 == 0 && !pVolume->DeleteFile(ucMine)) return false;
      return SaveFile(pVolume, ucTheirs, FAT8_ATTR_OBJECT_PART, Pattern(ucTheirs, 90 - round));
    }));
    ASSERT_TRUE(a.Bracket(round % 2 == 0, [&](CFAT8Volume* pVolume) {
      std::vector<uint8_t> bytes;
      return LoadFile(pVolume, ucTheirs, &bytes) && bytes == Pattern(ucTheirs, 90 - round) &&
             pVolume->FileExists(ucMine) == (round % 3 != 0);
    }));
  }
  for (uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    EXPECT_TRUE(CheckFat8Image(token.File(ucIndex)).Clean()) << CheckFat8Image(token.File(ucIndex)).Describe();
    ExpectReadable(token, ucIndex);
  }
}

// A session as the module runs it: objects saved, grown, shrunk and deleted
// on both volumes, a deletion followed by a creation in one bracket, a
// directory that gains and loses a cluster, volume switches with changes
// pending, header bytes and a rewrite in place.
void Script(Process& p) {
  p.Bracket(false, [](CFAT8Volume* v) {
    return SaveFile(v, 2, 2, Pattern(2, 40)) && SaveFile(v, 3, 1, Pattern(3, 100)) &&
           SaveFile(v, 4, 1, Pattern(4, 16)) && SaveFile(v, 5, 3, Pattern(5, 35));
  });
  p.Bracket(true, [](CFAT8Volume* v) { return SaveFile(v, 2, 2, Pattern(12, 300)) && SaveFile(v, 3, 1, Pattern(13, 20)); });
  p.Bracket(false, [](CFAT8Volume* v) {
    return v->DeleteFile(3) && SaveFile(v, 6, 2, Pattern(6, 120)) && v->SetPinFlags(0x02);
  });
  p.Bracket(false, [](CFAT8Volume* v) {
    return SaveFile(v, 2, 2, Pattern(22, 200)) && SaveFile(v, 5, 3, Pattern(25, 5)) && v->SetIdleTimeout(10);
  });
  CFAT8Volume* pPublic = p.fs.OpenVolume(&p.pub);
  if (pPublic != nullptr && pPublic->Mount(false)) SaveFile(pPublic, 7, 0, Pattern(7, 64));
  p.Bracket(true, [](CFAT8Volume* v) { return v->DeleteFile(2) && SaveFile(v, 4, 2, Pattern(14, 50)); });
  p.Bracket(false, [](CFAT8Volume* v) {
    CFAT8File* pFile = v->CreateFile(FAT8_CREATE_ALWAYS, 6, 2);
    const bool bOk = pFile != nullptr && pFile->Rewrite(Pattern(66, 10).data(), 10);
    if (pFile != nullptr) pFile->Close();
    return v->DeleteFile(2) && v->DeleteFile(4) && bOk;
  });
  p.Bracket(false, [](CFAT8Volume* v) {
    std::vector<uint8_t> content = Pattern(7, 64);
    const std::vector<uint8_t> patch = Pattern(77, 20);
    std::copy(patch.begin(), patch.end(), content.begin() + 30);
    return SaveFile(v, 7, 0, content);  // one card write in place
  });
  p.Exit();
}

TEST(Fat8Integrity, AWriteFailingAtAnyStepLeavesSoundVolumes) {
  CMemoryToken prepared(4368, 4368);
  {
    Process p(prepared);
    ASSERT_NE(p.fs.FormatVolume(&p.pub), nullptr);
    ASSERT_NE(p.fs.FormatVolume(&p.pri), nullptr);
    p.Exit();
  }
  CMemoryToken clean = prepared;
  clean.m_ulWrites = 0;
  {
    Process p(clean);
    Script(p);
  }
  for (uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    ASSERT_TRUE(CheckFat8Image(clean.File(ucIndex)).Clean()) << CheckFat8Image(clean.File(ucIndex)).Describe();
  }
  const uint32_t ulSteps = clean.m_ulWrites;
  ASSERT_GT(ulSteps, 30u);

  for (bool bPull : {true, false}) {
    for (uint32_t k = 1; k <= ulSteps; ++k) {
      SCOPED_TRACE(testing::Message() << (bPull ? "token pulled" : "one write failed") << " at write " << k);
      CMemoryToken token = prepared;
      token.FailWrite(k, bPull);
      {
        Process p(token);
        Script(p);
      }
      token.Reinsert();
      ExpectReadable(token, REAL_FILE_PUBLIC);
      ExpectReadable(token, REAL_FILE_PRIVATE);
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
}

}  // namespace
