// The key objects' tests against the daemon played by the test: a token
// whose volumes (of the version under test) hold the key-slot index files,
// whose mechanism list makes it a key-slot token that signs and decrypts
// with RSA (as the KX31 does) unless a test says otherwise, whose key
// commands CScriptedKeySlots answers, and on whose slot the user is logged
// in with the PIN cached.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/objects/tests/scripted_key_slots.h"
#include "p11/objects/token_object_storage.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token/tests/token_bracket.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/key_slot_records.h"
#include "runtime/wiped_buffer.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

class KeyTokenTest : public qvtest::IsolatedTest {
 protected:
  using Bytes = std::vector<uint8_t>;
  const std::string kUserPin = "2468";

  // The mechanism records of a token: the KX31's own RSA ones, or a token
  // that computes RSA without key slots.
  static Bytes Mechanisms(bool bKeySlots) {
    const TOKEN_MECH_INFO kx31[] = {{0x0, 512, 1024, 0x10001}, {0x1, 512, 1024, 0xE7F01},
                                    {0x3, 512, 1024, 0xE7F01}};
    const TOKEN_MECH_INFO noSlots[] = {{0x1, 512, 1024, 0xE7F01}, {0x3, 512, 1024, 0xE7F01}};
    const auto* p = reinterpret_cast<const uint8_t*>(bKeySlots ? kx31 : noSlots);
    return Bytes(p, p + (bKeySlots ? sizeof kx31 : sizeof noSlots));
  }

  template <typename Work>
  auto InBracket(Work work) {
    return InTokenBracket(slot_.get(), token_.get(), work);
  }

  void SetUp() override { Start(FAT8_VERSION_3_2, true); }

  void Start(uint32_t ulVersion, bool bKeySlots) {
    daemon_ = std::make_unique<ScriptedTokenDaemon>(root_.Path());
    for (uint8_t index : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      daemon_->Token().File(index).assign(16656, 0);
      CMemoryRealFile file(daemon_->Token(), index);
      CFAT8FileSystem fs;
      CFAT8Volume* pVolume = fs.FormatVolume(&file);
      ASSERT_NE(pVolume, nullptr);
      ASSERT_TRUE(pVolume->Format(ulVersion));
    }
    daemon_->SetPins(kUserPin, "87654321");
    daemon_->SetProperty(TSP_PROP_SERIAL, {0x4B, 0x45, 0x59, 0x53, 0x4C, 0x4F, 0x54, 0x53});
    daemon_->SetProperty(TSP_PROP_LABEL, qvtest::Text("keys"));
    daemon_->SetProperty(TSP_PROP_MANUFACTURER, qvtest::Text("Kestrix Technologies Co., Ltd."));
    daemon_->SetProperty(TSP_PROP_PIN_INFO, {6, 6, 6, 6, 0, 0, 0, 0});
    daemon_->SetProperty(TSP_PROP_MODEL, qvtest::Text("Okyra7400_KX31"));
    daemon_->SetProperty(TSP_PROP_ALGORITHMS, Mechanisms(bKeySlots));
    slots_ = std::make_unique<CScriptedKeySlots>(*daemon_);
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    slot_ = std::make_unique<CTestSlot>(ScriptedTokenDaemon::kSlotId);
    token_ = std::make_unique<CCryptToken>(slot_.get(), slot_.get());
    slot_->SetToken(token_.get());
    ASSERT_EQ(CKR_OK, AttachToken(slot_.get(), token_.get()));
    storage_ = std::make_unique<CTokenObjectStorage>(token_.get());
    slot_->SetLogin(CTestSlot::Login::kUser);
    token_->CacheUserPin(reinterpret_cast<const uint8_t*>(kUserPin.data()), kUserPin.size());
    if (bKeySlots) {
      // Both volumes get their key-slot index, as token initialisation writes it.
      ASSERT_EQ(CKR_OK, InBracket([&] {
        const uint8_t index[KEY_SLOT_INDEX_SIZE] = {};
        for (bool bPrivate : {false, true}) {
          CK_RV rv = token_->fs_MountStorage(bPrivate);
          if (rv == CKR_OK) rv = token_->fs_CreateFile(KEY_SLOT_INDEX_FILE_ID, FAT8_ATTR_PLAIN);
          if (rv == CKR_OK) rv = token_->fs_WriteFile(index, KEY_SLOT_INDEX_SIZE);
          token_->CloseFile();
          if (rv != CKR_OK) return rv;
        }
        return CKR_OK;
      }));
    }
    daemon_->ForgetRequests();
  }

  void TearDown() override {
    storage_.reset();
    token_.reset();
    slot_.reset();
    IpcClient::GetInstance()->Stop();
    slots_.reset();
    daemon_.reset();
  }

  // Work with one volume mounted, inside the bracket.
  template <typename Work>
  auto OnVolume(bool bPrivate, Work work) {
    return InBracket([&] {
      EXPECT_EQ(CKR_OK, token_->fs_MountStorage(bPrivate));
      return work();
    });
  }

  // The bytes of a file of one volume; empty when it is not there.
  Bytes FileOf(bool bPrivate, uint8_t ucFileId) {
    return OnVolume(bPrivate, [&] {
      WipedBuffer bytes;
      if (!token_->GetCurrentVolume()->FileExists(ucFileId) || !token_->LoadFile2Buf(bytes, ucFileId)) return Bytes();
      return Bytes(bytes.begin(), bytes.end());
    });
  }

  // The entries of one volume's key-slot index.
  Bytes IndexEntries(bool bPrivate) {
    const Bytes index = FileOf(bPrivate, KEY_SLOT_INDEX_FILE_ID);
    return index.size() == KEY_SLOT_INDEX_SIZE ? Bytes(index.begin() + KEY_SLOT_INDEX_ENTRIES, index.end()) : Bytes();
  }

  // The files of the private volume that its key-slot index does not name,
  // the index aside: id and size.
  std::map<uint8_t, uint16_t> UnnamedPrivateFiles() {
    const Bytes named = IndexEntries(true);
    return OnVolume(true, [&] {
      std::map<uint8_t, uint16_t> files;
      const CFAT8Volume* pVolume = token_->GetCurrentVolume();
      uint8_t ids[FAT8_MAX_ENTRY_COUNT];
      uint8_t ucCount = 0;
      EXPECT_TRUE(pVolume->GetFileList(&ucCount, ids));
      for (uint8_t i = 0; i < ucCount; ++i) {
        FAT8_DIR_ENTRY entry{};
        if (ids[i] == KEY_SLOT_INDEX_FILE_ID || std::count(named.begin(), named.end(), ids[i]) != 0 ||
            !pVolume->GetDirEntry(ids[i], &entry))
          continue;
        files[ids[i]] = entry.usSize;
      }
      return files;
    });
  }

  // The payloads of the requests of that code to the slot.
  std::vector<Bytes> Sent(uint32_t ulCode) {
    std::vector<Bytes> sent;
    for (auto& request : daemon_->RequestsWithCode(ulCode))
      if (request.ulTarget == ScriptedTokenDaemon::kSlotId) sent.push_back(request.payload);
    return sent;
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  std::unique_ptr<CScriptedKeySlots> slots_;
  std::unique_ptr<CTestSlot> slot_;
  std::unique_ptr<CCryptToken> token_;
  std::unique_ptr<CTokenObjectStorage> storage_;
};
