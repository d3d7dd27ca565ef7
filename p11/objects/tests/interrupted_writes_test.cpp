// Token objects written through the module in this process, over the daemon
// played by the test, with every card write of a change failing in turn:
// before the card applies it, after (its answer lost), and with the token
// pulled at either point; then with every key write or key generation of
// the change failing likewise (before: the card refuses it, nothing
// written). After each run a module started afresh over the same token
// must list the old state or the new one whole, and the calling module,
// where the token stayed, the same: an object whole or absent, a value old
// or new, of a key pair the private key alone
// or both (Diffie-Hellman keys are never token objects), a listed private
// key that signs as its public half verifies, no key slot holding a
// private key that no listed private key names (the fresh module's login
// overwrites those), every other object as it was, and each container counting the objects
// that name it or one more. A call that answers CKR_OK has made the change;
// one that made it without telling answers CKR_DEVICE_REMOVED (token
// pulled) or CKR_DEVICE_ERROR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"
#include "p11/objects/tests/scripted_key_slots.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/key_slot_records.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Stage = CMemoryToken::WriteStage;
using qvtest::Text;

constexpr CK_SLOT_ID kSlot = ScriptedTokenDaemon::kSlotId;
const std::string kUserPin = "2468";
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
const Bytes kSigned = Text("signed by a listed private key");

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), 1};
}
template <typename T>
CK_ATTRIBUTE Number(CK_ATTRIBUTE_TYPE type, const T& value) {
  return {type, const_cast<T*>(&value), sizeof value};
}
Bytes Pattern(uint8_t ucSeed, size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(ucSeed + i * 7);
  return bytes;
}
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 15]};
  return text;
}

// One listed object as a fresh module reads it.
struct Listed {
  CK_OBJECT_HANDLE hObject;
  CK_OBJECT_CLASS objectClass;
  CK_KEY_TYPE keyType;
  Bytes id, label, value, modulus, exponent, container;
  // Everything but what a key-pair generation makes anew each time.
  std::string Line(bool bWithMaterial) const {
    std::string line = std::to_string(objectClass) + "/" + std::to_string(keyType) + " id=" + Hex(id) +
                       " label=" + Hex(label) + " container=" + Hex(container);
    if (bWithMaterial) line += " value=" + Hex(value) + " n=" + Hex(modulus) + " e=" + Hex(exponent);
    return line;
  }
};

class InterruptedWrites : public qvtest::IsolatedTest {
 protected:
  // The KX31's mechanism records (key slots and RSA on the token), or a token
  // that computes RSA without key slots.
  void Start(bool bKeySlots) {
    bKeySlots_ = bKeySlots;
    daemon_ = ScriptedTokenDaemon::ForModule(root_.Path(), kUserPin, "87654321");
    ASSERT_NE(daemon_, nullptr);
    const TOKEN_MECH_INFO kx31[] = {{0x0, 512, 1024, 0x10001}, {0x1, 512, 1024, 0xE7F01},
                                    {0x3, 512, 1024, 0xE7F01}};
    const TOKEN_MECH_INFO noSlots[] = {{0x1, 512, 1024, 0xE7F01}, {0x3, 512, 1024, 0xE7F01}};
    const auto* p = reinterpret_cast<const uint8_t*>(bKeySlots ? kx31 : noSlots);
    daemon_->SetProperty(TSP_PROP_ALGORITHMS, Bytes(p, p + (bKeySlots ? sizeof kx31 : sizeof noSlots)));
    daemon_->SetProperty(TSP_PROP_MODEL, Text("Okyra7400_KX31"));
    slots_ = std::make_unique<CScriptedKeySlots>(*daemon_);
    if (bKeySlots) {
      // Both volumes get their key-slot index, as token initialisation writes it.
      for (uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
        CMemoryRealFile file(daemon_->Token(), ucIndex);
        CFAT8FileSystem fs;
        CFAT8Volume* pVolume = fs.OpenVolume(&file);
        ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
        ASSERT_TRUE(SaveFile(pVolume, KEY_SLOT_INDEX_FILE_ID, FAT8_ATTR_PLAIN, Bytes(KEY_SLOT_INDEX_SIZE, 0)));
        ASSERT_TRUE(pVolume->Unmount());
      }
    }
  }

  void TearDown() override {
    if (bModule_) C_Finalize(nullptr);
    slots_.reset();
    daemon_.reset();
  }

  // The module started as a new process starts it, the user logged in.
  void Open() {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    bModule_ = true;
    ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
    ASSERT_EQ(C_Login(hSession_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin.data())),
                      kUserPin.size()),
              CKR_OK);
  }
  void Close() {
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    bModule_ = false;
  }

  CK_OBJECT_HANDLE FindByLabel(const std::string& label) {
    const Bytes text = Text(label);
    CK_ATTRIBUTE search = Entry(CKA_LABEL, text);
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG ulCount = 0;
    EXPECT_EQ(C_FindObjectsInit(hSession_, &search, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(hSession_, found, 2, &ulCount), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(hSession_), CKR_OK);
    EXPECT_EQ(ulCount, 1u) << label;
    return found[0];
  }

  Bytes Attribute(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE entry = {type, nullptr, 0};
    if (C_GetAttributeValue(hSession_, hObject, &entry, 1) != CKR_OK) return Text("<unreadable>");
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    if (C_GetAttributeValue(hSession_, hObject, &entry, 1) != CKR_OK) return Text("<unreadable>");
    return value;
  }

  // Every object the open module lists, read whole.
  std::vector<Listed> List() {
    std::vector<Listed> listed;
    CK_OBJECT_HANDLE found[64];
    CK_ULONG ulCount = 0;
    EXPECT_EQ(C_FindObjectsInit(hSession_, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjects(hSession_, found, 64, &ulCount), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(hSession_), CKR_OK);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      Listed object{found[i], 0, CK_UNAVAILABLE_INFORMATION, {}, {}, {}, {}, {}, {}};
      const Bytes objectClass = Attribute(found[i], CKA_CLASS);
      if (objectClass.size() == sizeof(CK_OBJECT_CLASS)) std::memcpy(&object.objectClass, objectClass.data(), sizeof object.objectClass);
      object.label = Attribute(found[i], CKA_LABEL);
      if (object.objectClass != CKO_DATA) {
        object.id = Attribute(found[i], CKA_ID);
        const Bytes keyType = Attribute(found[i], CKA_KEY_TYPE);
        if (keyType.size() == sizeof(CK_KEY_TYPE)) std::memcpy(&object.keyType, keyType.data(), sizeof object.keyType);
        object.container = Attribute(found[i], CKA_CONTAINER_NAME);
      }
      if (object.keyType == CKK_RSA) {
        object.modulus = Attribute(found[i], CKA_MODULUS);
        object.exponent = Attribute(found[i], CKA_PUBLIC_EXPONENT);
      } else if (object.objectClass == CKO_DATA || object.objectClass == CKO_PUBLIC_KEY) {
        object.value = Attribute(found[i], CKA_VALUE);
      }
      listed.push_back(object);
    }
    return listed;
  }

  // The container records of the public volume: name and count.
  std::map<std::string, uint8_t> ContainerCounts() {
    std::map<std::string, uint8_t> counts;
    CMemoryRealFile file(daemon_->Token(), REAL_FILE_PUBLIC);
    CFAT8FileSystem fs;
    CFAT8Volume* pVolume = fs.OpenVolume(&file);
    EXPECT_TRUE(pVolume != nullptr && pVolume->Mount(false));
    if (pVolume == nullptr) return counts;
    uint8_t ids[255];
    uint8_t ucFiles = 0;
    EXPECT_TRUE(pVolume->GetFileList(&ucFiles, ids));
    for (uint8_t i = 0; i < ucFiles; ++i) {
      uint8_t ucAttribute = 0;
      Bytes record;
      if (!pVolume->GetFileAttribute(ids[i], &ucAttribute) || ucAttribute != FAT8_ATTR_CONTAINER ||
          !LoadFile(pVolume, ids[i], &record) || record.size() < CONTAINER_RECORD_NAME_OFFSET)
        continue;
      const size_t n = static_cast<size_t>(record[0]) << 8 | record[1];
      if (n < 2 || CONTAINER_RECORD_NAME_OFFSET + n >= record.size()) continue;
      counts[std::string(record.begin() + CONTAINER_RECORD_NAME_OFFSET,
                         record.begin() + CONTAINER_RECORD_NAME_OFFSET + static_cast<long>(n) - 1)] =
          record[CONTAINER_RECORD_NAME_OFFSET + n];
    }
    pVolume->Unmount();
    return counts;
  }

  // A fresh module's view, with the checks every state must pass: each
  // listed RSA private key in a key slot signs as its public half verifies
  // (a part-file key's secret is in its files, compared whole), and each
  // container counts the listed objects that name it, or one more.
  std::vector<Listed> Reload(const std::string& what) {
    Open();
    std::vector<Listed> listed = List();
    std::map<std::string, int> named;
    for (const Listed& object : listed) {
      if (!object.container.empty() && object.container != Text("<unreadable>"))
        ++named[std::string(object.container.begin(), std::find(object.container.begin(), object.container.end(), 0))];
      if (!bKeySlots_ || object.objectClass != CKO_PRIVATE_KEY || object.keyType != CKK_RSA) continue;
      CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
      Bytes signature(256);
      CK_ULONG ulLength = signature.size();
      EXPECT_EQ(C_SignInit(hSession_, &mechanism, object.hObject), CKR_OK) << what;
      EXPECT_EQ(C_Sign(hSession_, const_cast<uint8_t*>(kSigned.data()), kSigned.size(), signature.data(), &ulLength),
                CKR_OK)
          << what;
      signature.resize(ulLength);
      EXPECT_TRUE(keytest::VerifiesPkcs1(object.modulus, object.exponent, signature, kSigned))
          << what << ": a listed private key whose secret is not its own";
    }
    Close();
    // The login collected the key slots: no whole key stays in one that no
    // listed private key names.
    for (uint8_t k = 0; bKeySlots_ && k < KEY_SLOT_COUNT; ++k) {
      const CScriptedKeySlots::RsaSlot slot = slots_->Slot(k);
      if (!keytest::IsKeyPair(slot.modulus, slot.exponent, slot.privateExponent)) continue;
      const auto names = [&](const Listed& o) { return o.objectClass == CKO_PRIVATE_KEY && o.modulus == slot.modulus; };
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), names))
          << what << ": key slot " << int{k} << " keeps a private key no object names";
    }
    for (const auto& [name, ucCount] : ContainerCounts()) {
      if (ucCount == CONTAINER_REFS_NOT_COUNTED) continue;
      EXPECT_GE(ucCount, named[name]) << what << ": container " << name << " counts too few";
      EXPECT_LE(ucCount, named[name] + 1) << what << ": container " << name;
    }
    return listed;
  }

  static std::multiset<std::string> Lines(const std::vector<Listed>& listed, bool bWithMaterial = true) {
    std::multiset<std::string> lines;
    for (const Listed& object : listed) lines.insert(object.Line(bWithMaterial));
    return lines;
  }

  // The token's whole state, to run a change again from the same start.
  struct Image {
    Bytes publicFile, privateFile;
    std::vector<CScriptedKeySlots::RsaSlot> slots;
  };
  Image Take() {
    Image image{daemon_->Token().File(REAL_FILE_PUBLIC), daemon_->Token().File(REAL_FILE_PRIVATE), {}};
    for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) image.slots.push_back(slots_->Slot(k));
    return image;
  }
  void Restore(const Image& image) {
    daemon_->Token().File(REAL_FILE_PUBLIC) = image.publicFile;
    daemon_->Token().File(REAL_FILE_PRIVATE) = image.privateFile;
    daemon_->Token().ForgetCache();
    for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) slots_->SetSlot(k, image.slots[k]);
  }
  void Disarm() {
    daemon_->Token().FailWrite(0, false);
    daemon_->Token().Reinsert();
    slots_->FailKeyWrite(0, false, false);
  }

  // One change, given the open module: prepare finds what it works on
  // before any fault is armed, change makes the call and returns its code.
  struct Change {
    std::function<void()> prepare;
    std::function<CK_RV()> change;
  };

  // Runs the change once cleanly, then at every card write and every key
  // write in turn with each fault, each time from the same start, and
  // checks what a fresh module finds. pairId: the change makes a key pair
  // with that CKA_ID (its material new every time).
  void Sweep(const std::string& name, const Change& change, const Bytes& pairId = {}) {
    const Image start = Take();
    const std::vector<Listed> before = Reload(name + " before");
    const std::map<std::string, uint8_t> containersBefore = ContainerCounts();
    Open();
    change.prepare();
    const uint32_t ulWritesBefore = daemon_->Token().m_ulWrites;
    slots_->FailKeyWrite(0, false, false);
    ASSERT_EQ(change.change(), CKR_OK) << name;
    const uint32_t ulCardWrites = daemon_->Token().m_ulWrites - ulWritesBefore;
    const uint32_t ulKeyWrites = slots_->KeyWrites();
    Close();
    const std::vector<Listed> after = Reload(name + " after");
    ASSERT_NE(Lines(after), Lines(before)) << name << " changed nothing";
    std::printf("%s: %u card writes, %u key writes\n", name.c_str(), ulCardWrites, ulKeyWrites);

    struct Fault {
      const char* what;
      bool bKeyWrite;
      bool bPull;
      bool bLate;  // the write lands, its answer is lost
    };
    const Fault faults[] = {
        {"card write, before", false, false, false}, {"card write, after", false, false, true},
        {"card write, pulled before", false, true, false}, {"card write, pulled after", false, true, true},
        {"key write, refused", true, false, false},  {"key write, after", true, false, true},
        {"key write, pulled before", true, true, false}, {"key write, pulled after", true, true, true},
    };
    for (const Fault& fault : faults) {
      // The card writes of this fault that left the old objects beside a
      // container record the start did not have: only the write that
      // commits the object's index may (whether it landed is unknown); one
      // before it leaves the old state whole.
      uint32_t ulNewContainers = 0;
      for (uint32_t k = 1; k <= (fault.bKeyWrite ? ulKeyWrites : ulCardWrites); ++k) {
        const std::string what = name + ", " + fault.what + " " + std::to_string(k);
        Restore(start);
        Open();
        change.prepare();
        if (fault.bKeyWrite)
          slots_->FailKeyWrite(k, fault.bLate, fault.bPull);
        else
          daemon_->Token().FailWrite(k, fault.bPull, fault.bLate ? Stage::kStatus : Stage::kSend);
        const CK_RV rv = change.change();
        Disarm();
        // The caller, still there with the token, sees what the token holds
        // (a pulled token ends its sessions).
        const std::vector<Listed> seen = fault.bPull ? std::vector<Listed>{} : List();
        Close();
        const std::vector<Listed> found = Reload(what);
        if (!fault.bPull) {
          EXPECT_EQ(Lines(seen), Lines(found)) << what << ": the caller's view is not the token's";
        }
        if (!fault.bKeyWrite && !fault.bPull && Lines(found) == Lines(before)) {
          for (const auto& entry : ContainerCounts())
            if (containersBefore.count(entry.first) == 0) ++ulNewContainers;
        }
        if (pairId.empty()) {
          const bool bOld = Lines(found) == Lines(before), bNew = Lines(found) == Lines(after);
          EXPECT_TRUE(bOld || bNew) << what << ": neither the old state nor the new one";
          if (rv == CKR_OK) {
            EXPECT_TRUE(bNew) << what << ": CKR_OK without the change";
          } else if (bNew && !bOld) {
            EXPECT_EQ(rv, fault.bPull ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR) << what;
          }
        } else {
          CheckPair(what, rv, fault.bPull, before, found, pairId);
        }
      }
      EXPECT_LE(ulNewContainers, 1u) << name << ", " << fault.what
                                     << ": writes before the commit left a container record";
    }
    Restore(start);
  }

  // Beside the objects there before, none of the pair, its private key
  // alone, or both halves with one modulus (RSA) or one domain.
  void CheckPair(const std::string& what, CK_RV rv, bool bPull, const std::vector<Listed>& before,
                 const std::vector<Listed>& found, const Bytes& pairId) {
    std::vector<Listed> others, pair;
    for (const Listed& object : found) (object.id == pairId ? pair : others).push_back(object);
    EXPECT_EQ(Lines(others), Lines(before)) << what << ": the other objects changed";
    const auto count = [&](CK_OBJECT_CLASS objectClass) {
      return std::count_if(pair.begin(), pair.end(), [&](const Listed& o) { return o.objectClass == objectClass; });
    };
    const long nPrivate = count(CKO_PRIVATE_KEY), nPublic = count(CKO_PUBLIC_KEY);
    EXPECT_LE(nPrivate, 1) << what;
    EXPECT_LE(nPublic, nPrivate) << what << ": a public key without its private key";
    if (nPrivate == 1 && nPublic == 1 && pair[0].keyType == CKK_RSA) {
      EXPECT_EQ(pair[0].modulus, pair[1].modulus) << what;
    }
    if (rv == CKR_OK) {
      EXPECT_EQ(nPublic, 1) << what << ": CKR_OK without the pair";
    } else if (nPublic == 1) {
      EXPECT_EQ(rv, bPull ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR) << what << ": the pair was made";
    }
  }

  // Objects made before the change, cleanly: a public and a private data
  // object, a certificate-less RSA key pair imported into the token.
  void MakeBystanders() {
    Open();
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    for (bool bPrivate : {false, true}) {
      const Bytes label = Text(bPrivate ? "private bystander" : "bystander"), value = Pattern(bPrivate ? 3 : 5, 300);
      const CK_OBJECT_CLASS dataClass = CKO_DATA;
      CK_ATTRIBUTE data[] = {Number(CKA_CLASS, dataClass), Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, bPrivate),
                             Entry(CKA_LABEL, label), Entry(CKA_VALUE, value)};
      ASSERT_EQ(C_CreateObject(hSession_, data, 5, &hObject), CKR_OK);
    }
    ASSERT_EQ(CreateData("target", Pattern(9, 500)), CKR_OK);
    const keytest::RsaKey& key = keytest::Rsa1024();
    for (bool bPrivate : {false, true}) ASSERT_EQ(ImportRsa(key, bPrivate, "kept key", Text("kept")), CKR_OK);
    Close();
  }

  CK_RV CreateData(const std::string& label, const Bytes& value) {
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const Bytes text = Text(label);
    CK_ATTRIBUTE data[] = {Number(CKA_CLASS, dataClass), Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, false),
                           Entry(CKA_LABEL, text), Entry(CKA_VALUE, value)};
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    return C_CreateObject(hSession_, data, 5, &hObject);
  }

  CK_RV ImportRsa(const keytest::RsaKey& key, bool bPrivate, const std::string& label, const Bytes& id) {
    const CK_OBJECT_CLASS keyClass = bPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    const CK_KEY_TYPE keyType = CKK_RSA;
    const Bytes text = Text(label);
    std::vector<CK_ATTRIBUTE> entries = {Number(CKA_CLASS, keyClass), Number(CKA_KEY_TYPE, keyType),
                                         Flag(CKA_TOKEN, true),       Entry(CKA_LABEL, text),
                                         Entry(CKA_ID, id),           Entry(CKA_MODULUS, key.n),
                                         Entry(CKA_PUBLIC_EXPONENT, key.e)};
    if (bPrivate)
      entries.insert(entries.end(), {Entry(CKA_PRIVATE_EXPONENT, key.d), Entry(CKA_PRIME_1, key.p),
                                     Entry(CKA_PRIME_2, key.q), Entry(CKA_EXPONENT_1, key.dmp1),
                                     Entry(CKA_EXPONENT_2, key.dmq1), Entry(CKA_COEFFICIENT, key.iqmp)});
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    return C_CreateObject(hSession_, entries.data(), entries.size(), &hObject);
  }

  Change SetAttribute(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    auto hTarget = std::make_shared<CK_OBJECT_HANDLE>();
    return {[this, hTarget] { *hTarget = FindByLabel("target"); },
            [this, hTarget, type, value] {
              CK_ATTRIBUTE entry = Entry(type, value);
              return C_SetAttributeValue(hSession_, *hTarget, &entry, 1);
            }};
  }

  Change Destroy(const std::string& label, CK_OBJECT_CLASS objectClass = CKO_DATA) {
    auto hTarget = std::make_shared<CK_OBJECT_HANDLE>();
    return {[this, hTarget, label, objectClass] {
              const Bytes text = Text(label);
              CK_ATTRIBUTE search[] = {Entry(CKA_LABEL, text), Number(CKA_CLASS, objectClass)};
              CK_ULONG ulCount = 0;
              EXPECT_EQ(C_FindObjectsInit(hSession_, search, 2), CKR_OK);
              EXPECT_EQ(C_FindObjects(hSession_, hTarget.get(), 1, &ulCount), CKR_OK);
              EXPECT_EQ(C_FindObjectsFinal(hSession_), CKR_OK);
              EXPECT_EQ(ulCount, 1u) << label;
            },
            [this, hTarget] { return C_DestroyObject(hSession_, *hTarget); }};
  }

  Change GenerateRsa() {
    return {[] {}, [this] {
              const CK_ULONG ulBits = 1024;
              const Bytes id = Text("pair"), exponent = {1, 0, 1};
              CK_ATTRIBUTE publicTemplate[] = {Flag(CKA_TOKEN, true), Number(CKA_MODULUS_BITS, ulBits),
                                               Entry(CKA_PUBLIC_EXPONENT, exponent), Entry(CKA_ID, id)};
              CK_ATTRIBUTE privateTemplate[] = {Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, true), Entry(CKA_ID, id)};
              CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
              CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
              return C_GenerateKeyPair(hSession_, &mechanism, publicTemplate, 4, privateTemplate, 3, &hPublic,
                                       &hPrivate);
            }};
  }

  Change GenerateDsa() {
    return {[] {}, [this] {
              const Bytes id = Text("pair");
              CK_ATTRIBUTE publicTemplate[] = {Flag(CKA_TOKEN, true), Entry(CKA_ID, id), Entry(CKA_PRIME, keytest::DsaP()),
                                               Entry(CKA_SUBPRIME, keytest::DsaQ()), Entry(CKA_BASE, keytest::DsaG())};
              CK_ATTRIBUTE privateTemplate[] = {Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, true), Entry(CKA_ID, id)};
              CK_MECHANISM mechanism = {CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
              CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
              return C_GenerateKeyPair(hSession_, &mechanism, publicTemplate, 5, privateTemplate, 3, &hPublic,
                                       &hPrivate);
            }};
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  std::unique_ptr<CScriptedKeySlots> slots_;
  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
  bool bModule_ = false;
  bool bKeySlots_ = false;
};

TEST_F(InterruptedWrites, CreatingAnObjectLeavesItWholeOrAbsent) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  ASSERT_NO_FATAL_FAILURE(MakeBystanders());
  Sweep("a data object's creation", {[] {}, [this] { return CreateData("made", Pattern(11, 700)); }});
  const keytest::RsaKey imported = keytest::NewRsaKey(1024);
  Sweep("a private key's import into a key slot",
        {[] {}, [this, &imported] { return ImportRsa(imported, true, "imported", Text("imported")); }});
}

TEST_F(InterruptedWrites, SettingAValueOrALabelLeavesTheOldOrTheNew) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  ASSERT_NO_FATAL_FAILURE(MakeBystanders());
  Sweep("a longer value", SetAttribute(CKA_VALUE, Pattern(21, 900)));
  Sweep("a value of the same size", SetAttribute(CKA_VALUE, Pattern(22, 500)));
  Sweep("a label", SetAttribute(CKA_LABEL, Text("renamed")));
}

TEST_F(InterruptedWrites, DestroyingAnObjectLeavesItWholeOrGone) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  ASSERT_NO_FATAL_FAILURE(MakeBystanders());
  Sweep("a data object's destruction", Destroy("target"));
  Sweep("a key-slot private key's destruction", Destroy("kept key", CKO_PRIVATE_KEY));
  Sweep("a key-slot public key's destruction", Destroy("kept key", CKO_PUBLIC_KEY));
}

TEST_F(InterruptedWrites, AKeyPairGeneratedInAKeySlotLeavesNoPublicKeyAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  ASSERT_NO_FATAL_FAILURE(MakeBystanders());
  Sweep("an RSA pair in a key slot", GenerateRsa(), Text("pair"));
}

TEST_F(InterruptedWrites, AnRsaKeyPairGeneratedOnTheHostLeavesNoPublicKeyAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ASSERT_NO_FATAL_FAILURE(MakeBystanders());
  Sweep("an RSA pair in part files", GenerateRsa(), Text("pair"));
}

TEST_F(InterruptedWrites, ADsaKeyPairLeavesNoPublicKeyAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ASSERT_NO_FATAL_FAILURE(MakeBystanders());
  Sweep("a DSA pair", GenerateDsa(), Text("pair"));
}

}  // namespace
