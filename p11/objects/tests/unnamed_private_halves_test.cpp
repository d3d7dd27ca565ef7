// A private half the token takes for a new key whose record is not named
// yet, against the token played by the test: the empty plain file on the
// private volume that stands for it until the key is named, and what a key
// that never gets its record leaves: its private half overwritten at once
// while the token is there and the private index leaves the slot free, the
// file kept for the next login otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/tests/key_token_fixture.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/objects/unnamed_private_halves.h"
#include "p11/token_records/fat8_records.h"

namespace {

using keytest::Bytes;
using keytest::RsaKey;

constexpr uint8_t kSlot = 4;

using PendingPrivateHalf = KeyTokenTest;

TEST_F(PendingPrivateHalf, AnEmptyPlainFileNoIndexNamesStandsForTheKeyUntilItIsNamed) {
  CPendingPrivateHalf pending(storage_.get(), kSlot);
  ASSERT_EQ(InBracket([&] { return pending.Mark(); }), CKR_OK);
  const std::map<uint8_t, uint16_t> marked = UnnamedPrivateFiles();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked.begin()->second, 0u) << "an empty file";
  EXPECT_EQ(IndexEntries(true), Bytes(KEY_SLOT_COUNT, 0)) << "that no index names";
  EXPECT_TRUE(Sent(CMD_WRITE_KEY).empty());
  InBracket([&] {
    pending.Named();
    return true;
  });
  EXPECT_TRUE(UnnamedPrivateFiles().empty());
  EXPECT_TRUE(Sent(CMD_WRITE_KEY).empty()) << "a named key is left alone";
}

// The key did not get its record. Where the token is gone nothing is sent;
// where the private index names a key in the slot the key stays; elsewhere
// the slot's private half is overwritten, a slot without a public half
// too, and the file goes once that landed.
TEST_F(PendingPrivateHalf, AKeyThatGetsNoRecordIsOverwrittenAtOnceWhereNothingNamesIt) {
  struct Case {
    const char* what;
    CK_RV failure;     // why the key got no record
    bool bNamed;       // the private index names a key in the slot
    uint32_t ulWrite;  // the key writes are answered so (0: as the card does)
    bool bPublicHalf;  // the slot holds a public half to read
    bool bOverwritten, bFileStays;
  };
  const Case cases[] = {
      {"the save failed", CKR_FUNCTION_FAILED, false, 0, true, true, false},
      {"the slot without a public half", CKR_FUNCTION_FAILED, false, 0, false, true, false},
      {"the token gone", CKR_DEVICE_REMOVED, false, 0, true, false, true},
      {"a save whose answer was lost landed", CKR_DEVICE_ERROR, true, 0, true, false, false},
      {"the overwrite refused by the card", CKR_FUNCTION_FAILED, false, CMDR_GENERAL_ERROR, true, false, true},
      {"a slot the card does not hold", CKR_FUNCTION_FAILED, false, CMDR_DEVICE_MEMORY, false, false, false},
  };
  const RsaKey& key = keytest::Rsa1024();
  for (const Case& c : cases) {
    slots_->SetSlot(kSlot, c.bPublicHalf ? CScriptedKeySlots::RsaSlot{key.n, key.e, key.d}
                                         : CScriptedKeySlots::RsaSlot{{}, {}, key.d});
    ASSERT_EQ(CKR_OK, OnVolume(true, [&] {
      CKeySlotIndex index;
      CK_RV rv = index.Read(storage_.get());
      index.SetEntry(kSlot, c.bNamed ? 0x60 : 0);
      return rv == CKR_OK ? index.Write(storage_.get()) : rv;
    }));
    CPendingPrivateHalf pending(storage_.get(), kSlot);
    ASSERT_EQ(InBracket([&] { return pending.Mark(); }), CKR_OK) << c.what;
    daemon_->ForgetRequests();
    if (c.ulWrite != 0)
      daemon_->On(CMD_WRITE_KEY, [&](const Bytes&) { return ScriptedTokenDaemon::Answer{c.ulWrite, {}}; });
    EXPECT_EQ(InBracket([&] { return pending.Abandon(c.failure); }), c.failure) << c.what;
    slots_->Install();
    EXPECT_EQ(slots_->Slot(kSlot).privateExponent == key.d, !c.bOverwritten) << c.what;
    EXPECT_EQ(UnnamedPrivateFiles().size(), c.bFileStays ? 1u : 0u) << c.what;
    if (c.failure == CKR_DEVICE_REMOVED) {
      EXPECT_TRUE(Sent(CMD_READ_KEY).empty() && Sent(CMD_WRITE_KEY).empty()) << c.what;
    }
    if (!c.bPublicHalf && c.bOverwritten) {
      ASSERT_EQ(Sent(CMD_WRITE_KEY).size(), 1u) << c.what;
      WRITE_PRIVATE_KEY_LENGTHS lengths;
      std::memcpy(&lengths, Sent(CMD_WRITE_KEY)[0].data() + sizeof(WRITE_KEY_REQUEST), sizeof lengths);
      EXPECT_EQ(lengths.ulComponentLen[0], 0u) << "no modulus to give";
      EXPECT_EQ(lengths.ulComponentLen[2], 63u) << "shorter than any modulus a slot takes";
    }
    // The next round starts without the file.
    InBracket([&] {
      pending.Named();
      return true;
    });
  }
}

}  // namespace
