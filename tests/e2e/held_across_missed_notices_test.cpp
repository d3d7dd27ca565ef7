// A module process holding object handles misses the notices of another
// process's changes: it is stopped (SIGSTOP) across a daemon kill and
// restart, so that the new daemon never knew it when the changes were
// relayed; or stopped while notices fill its FIFO until the daemon gives up
// waiting for it, marks it stalled and drops what follows. Meanwhile the
// other process destroys the object a handle is of and makes another in its
// files or key slot (an RSA pair under the old pair's label and id, or
// another label; a certificate of another value; a data object), relabels
// it, or changes nothing. Once the process runs again:
//  - a handle whose object was destroyed answers that it is gone, even where
//    a new object of the same kind took its place: C_SignInit answers
//    CKR_KEY_HANDLE_INVALID and no signature of the new key comes out of it,
//    reads and C_DestroyObject answer CKR_OBJECT_HANDLE_INVALID and leave
//    the new object be, which a search finds under a new handle that signs;
//  - a handle whose object was only relabelled, or left alone, reads it and
//    signs as before.
// Controls: the process not stopped (it talks to the new daemon before the
// changes), and a stop whose notices fit in its FIFO: the notices come.
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/api/tests/object_descriptions.h"
#include "runtime/env_override.h"
#include "tests/e2e/held_objects_fixture.h"
#include "tests/support/fifo_probe.h"
#include "tests/support/thread_state.h"
#include "vtoken/token_directory.h"

namespace {

using heldtest::HolderProcess;
using heldtest::KeySlotOf;
using heldtest::kPin;
using heldtest::ModulusIn;

constexpr CK_SLOT_ID kFirstSlot = qvtest::TokenStack::kSlot0;

// Notices enough to fill a FIFO many times over, and few enough to fit.
constexpr int kNoticesThatFill = 3000;
constexpr int kNoticesThatFit = 200;

// What a fresh process logged in finds on the first slot: the class and
// label of each object.
std::string FreshKeys() {
  std::string keys;
  for (const auto& [key, description] : qvtest::FreshDescriptions(kFirstSlot, kPin))
    keys += (keys.empty() ? "" : ", ") + key;
  return keys;
}

enum class Miss {
  kRestartWhileStopped,     // stopped across a daemon kill and restart
  kStalledWhileStopped,     // stopped while notices fill its FIFO
  kRestartNotStopped,       // control: a restart, the process talks to the new daemon first
  kFewNoticesWhileStopped,  // control: stopped, its notices fit in its FIFO
};

enum class Change {
  kKeyRemadeUnderItsLabelAndId,  // k1 destroyed, a pair labelled k1 with id k1 in its key slot
  kKeyRemadeUnderAnotherLabel,   // ... labelled k2 with id k2
  kKeyRelabelled,
  kNothing,
  kCertificateRemade,  // c1 destroyed, c2 of another value made in its files
  kDataRemade,         // d1 destroyed, d2 made in its files
};

struct MissedRow {
  const char* name;
  Miss miss;
  Change change;
};

const MissedRow kRows[] = {
    {"RestartWhileStopped_KeyRemadeUnderItsLabelAndId", Miss::kRestartWhileStopped,
     Change::kKeyRemadeUnderItsLabelAndId},
    {"RestartWhileStopped_KeyRemadeUnderAnotherLabel", Miss::kRestartWhileStopped, Change::kKeyRemadeUnderAnotherLabel},
    {"RestartWhileStopped_KeyRelabelled", Miss::kRestartWhileStopped, Change::kKeyRelabelled},
    {"RestartWhileStopped_NothingChanged", Miss::kRestartWhileStopped, Change::kNothing},
    {"RestartWhileStopped_CertificateRemade", Miss::kRestartWhileStopped, Change::kCertificateRemade},
    {"RestartWhileStopped_DataObjectRemade", Miss::kRestartWhileStopped, Change::kDataRemade},
    {"StalledWhileStopped_KeyRemadeUnderItsLabelAndId", Miss::kStalledWhileStopped,
     Change::kKeyRemadeUnderItsLabelAndId},
    {"StalledWhileStopped_KeyRemadeUnderAnotherLabel", Miss::kStalledWhileStopped, Change::kKeyRemadeUnderAnotherLabel},
    {"StalledWhileStopped_KeyRelabelled", Miss::kStalledWhileStopped, Change::kKeyRelabelled},
    {"StalledWhileStopped_CertificateRemade", Miss::kStalledWhileStopped, Change::kCertificateRemade},
    {"RestartNotStopped_KeyRemadeUnderItsLabelAndId", Miss::kRestartNotStopped, Change::kKeyRemadeUnderItsLabelAndId},
    {"FewNoticesWhileStopped_KeyRemadeUnderItsLabelAndId", Miss::kFewNoticesWhileStopped,
     Change::kKeyRemadeUnderItsLabelAndId},
};

void PrintTo(const MissedRow& row, std::ostream* out) { *out << row.name; }

class MissedNotices : public ModuleTest, public ::testing::WithParamInterface<MissedRow> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    CheckAnswers();
    heldtest::TestCertificates();  // made once, before the processes part
    ASSERT_TRUE(StartWithInitialisedToken("held")) << stack_.Daemon().Output();
  }
  vtoken::CardImage Image() { return vtoken::TokenDirectory(stack_.TokenDir()).read("first"); }

  void KillAndRestart() {
    EXPECT_EQ(stack_.Daemon().Stop(SIGKILL), -1);
    ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    ASSERT_TRUE(stack_.WaitForToken(kFirstSlot, true));
  }

  // The other process's change; its answers are the test's premises.
  void ChangeInAnotherProcess(Change change) {
    if (change == Change::kNothing) return;
    HolderProcess other;
    ASSERT_EQ(other.Started(), "ready");
    ASSERT_EQ(other("open o 0 user"), "CKR_OK");
    switch (change) {
      case Change::kKeyRemadeUnderItsLabelAndId:
      case Change::kKeyRemadeUnderAnotherLabel: {
        const std::string label = change == Change::kKeyRemadeUnderItsLabelAndId ? "k1" : "k2";
        ASSERT_EQ(other("find o p priv k1"), "CKR_OK k1");
        ASSERT_EQ(other("find o q pub k1"), "CKR_OK k1");
        ASSERT_EQ(other("destroy o p"), "CKR_OK");
        ASSERT_EQ(other("destroy o q"), "CKR_OK");
        ASSERT_EQ(other("generate o " + label), "CKR_OK");
        newModulus_ = ModulusIn(other("read o " + label + ".pub"));
        ASSERT_EQ(KeySlotOf(Image(), newModulus_), keySlot_) << "the new pair did not take k1's key slot";
        break;
      }
      case Change::kKeyRelabelled:
        ASSERT_EQ(other("find o p priv k1"), "CKR_OK k1");
        ASSERT_EQ(other("set o p k1-renamed"), "CKR_OK");
        break;
      case Change::kCertificateRemade:
        ASSERT_EQ(other("find o c cert c1"), "CKR_OK c1");
        ASSERT_EQ(other("destroy o c"), "CKR_OK");
        ASSERT_EQ(other("create o cert c2 1"), "CKR_OK");
        break;
      case Change::kDataRemade:
        ASSERT_EQ(other("find o d data d1"), "CKR_OK d1");
        ASSERT_EQ(other("destroy o d"), "CKR_OK");
        ASSERT_EQ(other("create o data d2 d2-value"), "CKR_OK");
        break;
      case Change::kNothing:
        break;
    }
  }

  int keySlot_ = -1;
  std::string newModulus_;
};

TEST_P(MissedNotices, AHeldHandleAnswersForItsOwnObjectOrThatItIsGone) {
  const MissedRow& row = GetParam();
  const bool bKey = row.change != Change::kCertificateRemade && row.change != Change::kDataRemade;
  HolderProcess holder;
  ASSERT_EQ(holder.Started(), "ready");
  ASSERT_EQ(holder("open s 0 user"), "CKR_OK");
  std::string before;
  if (bKey) {
    ASSERT_EQ(holder("generate s k1"), "CKR_OK");
    before = holder("read s k1");
    keySlot_ = KeySlotOf(Image(), ModulusIn(holder("read s k1.pub")));
    ASSERT_GE(keySlot_, 0) << "k1 is in no key slot";
  } else if (row.change == Change::kCertificateRemade) {
    ASSERT_EQ(holder("create s cert c1 0"), "CKR_OK");
    before = holder("read s c1");
  } else {
    ASSERT_EQ(holder("create s data d1 d1-value"), "CKR_OK");
    before = holder("read s d1");
  }
  ASSERT_EQ(before.rfind("CKR_OK", 0), 0u) << before;

  switch (row.miss) {
    case Miss::kRestartWhileStopped:
      ASSERT_TRUE(holder.Pause());
      ASSERT_NO_FATAL_FAILURE(KillAndRestart());
      break;
    case Miss::kStalledWhileStopped:
    case Miss::kFewNoticesWhileStopped: {
      const bool bFill = row.miss == Miss::kStalledWhileStopped;
      ASSERT_TRUE(holder.Pause());
      ASSERT_EQ(heldtest::RelayLabelNotices(kFirstSlot, bFill ? kNoticesThatFill : kNoticesThatFit), "");
      const bool bStalled = stack_.Daemon().Output().find("does not read its FIFO") != std::string::npos;
      ASSERT_EQ(bStalled, bFill) << "the daemon's word on the stopped process";
      break;
    }
    case Miss::kRestartNotStopped:
      ASSERT_NO_FATAL_FAILURE(KillAndRestart());
      ASSERT_EQ(holder("find s - priv"), "CKR_OK k1") << "the holder's first call to the new daemon";
      break;
  }
  ASSERT_NO_FATAL_FAILURE(ChangeInAnotherProcess(row.change));
  const std::string after = FreshKeys();
  holder.Resume();
  // What the stopped process's FIFO holds is read before its next request.
  const std::string fifo =
      our_test_namespace::IpcDirectory() + "/" + IpcClientFifoName(static_cast<uint32_t>(holder.Pid()));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::UnreadBytes(fifo) == 0; }, qvtest::kWorkDeadline));
  // A call the holder began before its notification thread saw the old
  // daemon go would be sent to that daemon and answer CKR_DEVICE_ERROR.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return heldtest::JoinedServingDaemon(holder.Pid()); }))
      << "the holder never joined the daemon that serves now";

  switch (row.change) {
    case Change::kKeyRemadeUnderItsLabelAndId:
    case Change::kKeyRemadeUnderAnotherLabel: {
      const std::string label = row.change == Change::kKeyRemadeUnderItsLabelAndId ? "k1" : "k2";
      ASSERT_EQ(holder("find s new.pub pub " + label), "CKR_OK " + label);
      const std::string init = holder("signinit s k1");
      EXPECT_EQ(init, "CKR_KEY_HANDLE_INVALID") << "k1's handle, the new pair in k1's key slot";
      if (init == "CKR_OK") {
        EXPECT_EQ(holder("sign s new.pub"), "CKR_OK verifies not") << "k1's handle signs with the new key";
      }
      EXPECT_EQ(holder("read s k1"), "CKR_OBJECT_HANDLE_INVALID");
      EXPECT_EQ(holder("destroy s k1"), "CKR_OBJECT_HANDLE_INVALID");
      EXPECT_EQ(FreshKeys(), after) << "the new pair after the calls on k1's handle";
      EXPECT_EQ(holder("find s new priv " + label), "CKR_OK " + label);
      EXPECT_EQ(holder("same new k1"), "different") << "the new key found under k1's handle";
      EXPECT_EQ(holder("signinit s new"), "CKR_OK");
      EXPECT_EQ(holder("sign s new.pub"), "CKR_OK verifies") << "the new key through its own handle";
      break;
    }
    case Change::kKeyRelabelled:
      EXPECT_EQ(holder("read s k1"), "CKR_OK k1-renamed " + ModulusIn(before));
      EXPECT_EQ(holder("signinit s k1"), "CKR_OK");
      EXPECT_EQ(holder("sign s k1.pub"), "CKR_OK verifies");
      EXPECT_EQ(holder("find s k priv"), "CKR_OK k1-renamed");
      EXPECT_EQ(holder("same k k1"), "same");
      break;
    case Change::kNothing:
      EXPECT_EQ(holder("read s k1"), before);
      EXPECT_EQ(holder("signinit s k1"), "CKR_OK");
      EXPECT_EQ(holder("sign s k1.pub"), "CKR_OK verifies");
      break;
    case Change::kCertificateRemade:
      ASSERT_EQ(after, "class 0x1 c2");
      EXPECT_EQ(holder("read s c1"), "CKR_OBJECT_HANDLE_INVALID") << "c1's handle, c2 in c1's files";
      EXPECT_EQ(holder("destroy s c1"), "CKR_OBJECT_HANDLE_INVALID");
      EXPECT_EQ(FreshKeys(), after) << "c2 after the calls on c1's handle";
      EXPECT_EQ(holder("find s c cert"), "CKR_OK c2");
      EXPECT_EQ(holder("same c c1"), "different");
      break;
    case Change::kDataRemade: {
      ASSERT_EQ(after, "class 0x0 d2");
      // Nothing a data object holds is unchangeable but its class: where no
      // notice came, the handle may take d2 for d1 relabelled and given a
      // new value. It reads d2 whole then, or answers that d1 is gone.
      const std::string read = holder("read s d1");
      EXPECT_TRUE(read == "CKR_OBJECT_HANDLE_INVALID" || read == "CKR_OK d2 d2-value") << read;
      EXPECT_EQ(holder("find s d data"), "CKR_OK d2");
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MissedNotices, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<MissedRow>& row) { return std::string(row.param.name); });

}  // namespace
