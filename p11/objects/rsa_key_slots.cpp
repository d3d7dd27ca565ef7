// CRSAKeyObj: RSA keys in the token's key slots. Choosing a slot, importing
// the key material, the key's record with its index entry, and reading the
// public half back.
#include <openssl/rand.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "p11/objects/attribute_rules.h"
#include "p11/objects/container_name.h"
#include "p11/objects/crypto_library.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/object_storage.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/unnamed_private_halves.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";
const char* const kTagOut = "P11_OUT";
// An exponent the key slots take has at most this many significant bytes.
constexpr CK_ULONG kSlotExponentMax = 4;
// The smallest modulus a key slot takes, in bytes: 512 bits.
constexpr CK_ULONG kSlotModulusMin = 64;
constexpr CK_ATTRIBUTE_TYPE kCrtTypes[] = {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};

// A big-endian number as held, without its leading zero bytes.
struct Digits {
  const uint8_t* p = nullptr;
  CK_ULONG ulLength = 0;
};
Digits DigitsOf(const uint8_t* p, size_t length) {
  const size_t significant = p != nullptr ? SignificantBytes(p, length) : 0;
  return {significant != 0 ? p + (length - significant) : nullptr, significant};
}
Digits DigitsOf(const CObjAttr* pAttr) {
  return pAttr != nullptr ? DigitsOf(pAttr->GetValuePtr(), pAttr->GetValueLen()) : Digits{};
}
bool SameDigits(const Digits& a, const Digits& b) {
  return a.ulLength == b.ulLength && (a.ulLength == 0 || std::memcmp(a.p, b.p, a.ulLength) == 0);
}

// The key-slot indexes of both volumes, the one of bOwnPrivate first; the
// volume current before stays current.
CK_RV ReadBothIndexes(CCryptToken* pToken, CObjectStorage* pStorage, bool bOwnPrivate, CKeySlotIndex* pOwn,
                      CKeySlotIndex* pOther) {
  CVolumeBookmark bookmark(pToken);
  CK_RV rv = pToken->fs_MountStorage(bOwnPrivate);
  if (rv == CKR_OK) rv = pOwn->Read(pStorage);
  if (rv == CKR_OK) rv = pToken->fs_MountStorage(!bOwnPrivate);
  if (rv == CKR_OK) rv = pOther->Read(pStorage);
  if (rv != CKR_OK) MsgLogError(kTag, "GetFreeKID() failed!");
  const CK_RV restored = bookmark.Restore();
  return rv != CKR_OK ? rv : restored;
}

// Whether a key write that failed with rv left the slot as it was: its
// request never went out (the module, the daemon or the driver refused its
// arguments, its size or the memory for it), or the card refused it as a
// key it does not hold (status 6A88). Any other failure may have changed the
// slot: a failed exchange, an answer lost and every other card status reach
// the module alike (CKR_DEVICE_ERROR), as does a reply the daemon never gave,
// and a token gone says nothing of the last write.
bool KeyWriteLeftTheSlot(CK_RV rv) {
  return rv == CKR_DEVICE_MEMORY || rv == CKR_ARGUMENTS_BAD || rv == CKR_HOST_MEMORY || rv == CKR_KEY_SIZE_RANGE;
}

// The answer to a key write that may have landed: CKR_DEVICE_REMOVED when
// the token is gone, CKR_DEVICE_ERROR otherwise.
CK_RV LandingUnknown(CK_RV rv) {
  return CCryptToken::IsTokenGone(rv) ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
}

// One key write of a random private exponent into key slot ucKID, never
// starting with 0: a byte shorter than the slot's modulus, given with it;
// where the public half does not read and bWithoutPublicHalf, one a byte
// shorter than the smallest modulus a slot takes, without a modulus.
CK_RV WriteRandomPrivateHalf(CCryptToken* pToken, uint8_t ucKID, bool bWithoutPublicHalf, bool* pbMayHaveLanded) {
  *pbMayHaveLanded = false;
  uint8_t modulus[KEY_SLOT_MODULUS_MAX];
  uint8_t exponent[KEY_SLOT_EXPONENT_MAX];
  CK_ULONG ulModulus = sizeof modulus, ulExponent = sizeof exponent;
  CK_RV rv = pToken->cmd_ReadPubKey(ucKID, modulus, &ulModulus, exponent, &ulExponent);
  if (rv == CKR_OK && ulModulus < 2) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) {
    MsgLogError(kTag, "cmd_ReadPubKey() failed!");
    if (!bWithoutPublicHalf || CCryptToken::IsTokenGone(rv)) return rv;
    ulModulus = 0;
  }
  WipedBuffer random;
  OSSL_LIB_CTX* pLibrary = ModuleLibCtx();
  if (pLibrary == nullptr || !random.Allocate(ulModulus != 0 ? ulModulus - 1 : kSlotModulusMin - 1) ||
      RAND_priv_bytes_ex(pLibrary, random.Data(), random.Size(), 0) != 1)
    return CKR_FUNCTION_FAILED;
  random[0] |= 1;
  rv = pToken->cmd_WriteRSAPriKey(ucKID, ulModulus != 0 ? modulus : nullptr, ulModulus, random.Data(), random.Size(),
                                  nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rv == CKR_OK) return CKR_OK;
  // No public half, and refused as a key the card does not hold: a slot
  // past the card's own, which holds nothing.
  if (ulModulus == 0 && rv == CKR_DEVICE_MEMORY) return CKR_OK;
  if (KeyWriteLeftTheSlot(rv)) {
    MsgLogError(kTag, "the private half of key slot %u cannot be overwritten", ucKID);
    return rv;
  }
  MsgLogError(kTag, "the overwrite of the private half of key slot %u may have landed (0x%lX)", ucKID,
              static_cast<unsigned long>(rv));
  *pbMayHaveLanded = true;
  return LandingUnknown(rv);
}

// Whether the key-slot index of the current volume leaves ucKID free after
// all, read again after a write that was to free it failed with rv where
// the card may have taken it (its answer lost) and the token is still there.
bool EntryFreedAfterAll(CObjectStorage* pStorage, uint8_t ucKID, CK_RV rv) {
  if (!IsCommitUnknown(rv) || CCryptToken::IsTokenGone(rv)) return false;
  CKeySlotIndex index;
  return index.Read(pStorage) == CKR_OK && index.IsFree(ucKID);
}

}  // namespace

// -------------------------------------------------------- choosing a slot

bool CRSAKeyObj::GetFreeKID(uint8_t (&flags)[KEY_SLOT_COUNT]) {
  CKeySlotIndex index;
  if (index.Read(GetToken()) != CKR_OK) return false;
  bool bAny = false;
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    if (!index.IsFree(k)) continue;
    flags[k] = 1;
    bAny = true;
  }
  return bAny;
}

CK_RV CRSAKeyObj::UsableKeySlots(bool (&usable)[KEY_SLOT_COUNT]) {
  CCryptToken* pToken = Token();
  if (pToken == nullptr) return CKR_GENERAL_ERROR;
  CKeySlotIndex own, other;
  const CK_RV rv = ReadBothIndexes(pToken, GetToken(), IsPrivateKey(), &own, &other);
  if (rv != CKR_OK) return rv;
  const Digits modulus = DigitsOf(FindAttr(CKA_MODULUS));
  const Digits exponent = DigitsOf(FindAttr(CKA_PUBLIC_EXPONENT));
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    usable[k] = false;
    if (!own.IsFree(k)) continue;
    if (other.IsFree(k)) {
      usable[k] = true;
      continue;
    }
    // The other volume's key is in the slot: this key may join it only when
    // it is the other half of that key.
    uint8_t slotModulus[KEY_SLOT_MODULUS_MAX];
    uint8_t slotExponent[KEY_SLOT_EXPONENT_MAX];
    CK_ULONG ulModulus = sizeof slotModulus, ulExponent = sizeof slotExponent;
    if (pToken->cmd_ReadPubKey(k, slotModulus, &ulModulus, slotExponent, &ulExponent) != CKR_OK) continue;
    usable[k] = modulus.ulLength != 0 && SameDigits(modulus, DigitsOf(slotModulus, ulModulus)) &&
                SameDigits(exponent, DigitsOf(slotExponent, ulExponent));
  }
  return CKR_OK;
}

CK_RV CRSAKeyObj::ChooseImportKeySlot() {
  bool usable[KEY_SLOT_COUNT];
  const CK_RV rv = UsableKeySlots(usable);
  if (rv != CKR_OK) return rv;
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    if (!usable[k]) continue;
    m_ucKID = k;
    return CKR_OK;
  }
  MsgLogError(kTag, "GetFreeKID() failed!");
  return CKR_DEVICE_MEMORY;
}

CK_RV CRSAKeyObj::FindKeySlotFreeOnBothVolumes(CCryptToken* pToken, CObjectStorage* pStorage, uint8_t* pucKID) {
  if (pToken == nullptr || pStorage == nullptr || pucKID == nullptr) return CKR_ARGUMENTS_BAD;
  CKeySlotIndex publicIndex, privateIndex;
  const CK_RV rv = ReadBothIndexes(pToken, pStorage, false, &publicIndex, &privateIndex);
  if (rv != CKR_OK) return rv;
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    if (!publicIndex.IsFree(k) || !privateIndex.IsFree(k)) continue;
    *pucKID = k;
    return CKR_OK;
  }
  MsgLogError(kTag, "GetFreeKID() failed!");
  return CKR_DEVICE_MEMORY;
}

// ------------------------------------------------------------ the import

CK_RV CRSAKeyObj::SaveRSAKey(CPendingPrivateHalf* pPending) {
  if (!IsKeySlotToken()) return CKR_OK;
  const CObjAttr* pModulus = FindAttr(CKA_MODULUS);
  const CObjAttr* pExponent = FindAttr(CKA_PUBLIC_EXPONENT);
  if (pModulus == nullptr) MsgLogError(kTag, "CKA_MODULUS not found!");
  if (pExponent == nullptr) MsgLogError(kTag, "CKA_PUBLIC_EXPONENT not found!");
  const Digits modulus = DigitsOf(pModulus);
  const Digits exponent = DigitsOf(pExponent);
  if (modulus.ulLength == 0 || exponent.ulLength == 0) return CKR_TEMPLATE_INCONSISTENT;
  const bool bUsableExponent = (exponent.p[exponent.ulLength - 1] & 1) != 0 &&
                               !(exponent.ulLength == 1 && exponent.p[0] == 1) &&
                               exponent.ulLength <= kSlotExponentMax;
  if (!bUsableExponent) {
    MsgLogError(kTag, "a key slot takes an odd public exponent above 1 of at most 4 bytes");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (!IsModulusBitsInRange(static_cast<uint32_t>(modulus.ulLength * 8))) return CKR_KEY_SIZE_RANGE;
  const Digits privateExponent = DigitsOf(m_PrivateExponent.Data(), m_PrivateExponent.Size());
  if (IsPrivateKey() && privateExponent.ulLength == 0) return CKR_TEMPLATE_INCOMPLETE;

  bool usable[KEY_SLOT_COUNT];
  CK_RV rv = UsableKeySlots(usable);
  if (rv != CKR_OK) return rv;
  if (m_ucKID >= KEY_SLOT_COUNT || !usable[m_ucKID]) {
    MsgLogError(kTag, "key slot %u holds another key", m_ucKID);
    return CKR_GENERAL_ERROR;
  }
  CCryptToken* pToken = Token();
  rv = pToken->cmd_WriteRSAPubKey(m_ucKID, modulus.p, modulus.ulLength, exponent.p, exponent.ulLength);
  if (rv != CKR_OK || !IsPrivateKey()) return rv;

  // The CRT values go along when the template keeps all five, as held.
  Digits crt[5];
  bool bCrt = true;
  for (size_t i = 0; i < 5; ++i) {
    const CObjAttr* pAttr = FindAttr(static_cast<uint32_t>(kCrtTypes[i]));
    bCrt = bCrt && pAttr != nullptr;
    crt[i] = DigitsOf(pAttr);
  }
  if (!bCrt)
    for (Digits& number : crt) number = Digits{};
  if (pPending != nullptr && (rv = pPending->Mark()) != CKR_OK) return rv;
  rv = pToken->cmd_WriteRSAPriKey(m_ucKID, modulus.p, modulus.ulLength, privateExponent.p, privateExponent.ulLength,
                                  crt[0].p, crt[0].ulLength, crt[1].p, crt[1].ulLength, crt[2].p, crt[2].ulLength,
                                  crt[3].p, crt[3].ulLength, crt[4].p, crt[4].ulLength);
  if (rv != CKR_OK) return rv;
  // The slot holds them now; the process needs them no more.
  m_PrivateExponent.Reset();
  for (CK_ATTRIBUTE_TYPE type : kCrtTypes)
    if (CObjAttr* pAttr = FindAttr(static_cast<uint32_t>(type))) pAttr->SetAttrVal(nullptr, 0);
  return CKR_OK;
}

CK_RV CRSAKeyObj::ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (!IsKeySlotToken() || !IsPrivateKey()) return CObjectBase::ModifyObject(pTemplate, ulCount);
  if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  const bool bDropCrt = GetFSType() == FAT8_VERSION_3_1;
  std::vector<CK_ATTRIBUTE> kept;
  WipedBuffer exponent;
  bool bExponent = false;
  try {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& entry = pTemplate[i];
      if (entry.type == CKA_PRIVATE_EXPONENT) {
        const CK_RV rv = CheckAttributeValue(entry.type, entry.pValue, entry.ulValueLen);
        if (rv != CKR_OK) return rv;
        if (!exponent.Assign(entry.ulValueLen != 0 ? entry.pValue : nullptr, entry.ulValueLen))
          return CKR_HOST_MEMORY;
        bExponent = true;
        continue;
      }
      bool bCrt = false;
      for (CK_ATTRIBUTE_TYPE type : kCrtTypes) bCrt = bCrt || entry.type == type;
      if (bDropCrt && bCrt) continue;
      kept.push_back(entry);
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  const CK_RV rv = CObjectBase::ModifyObject(kept.data(), kept.size());
  if (rv != CKR_OK) {
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) MsgLogError(kTagOut, "CRSAKeyObj::ModifyObject--type inconsistent");
    return rv;
  }
  if (bExponent) m_PrivateExponent = std::move(exponent);
  return CKR_OK;
}

// ------------------------------------------------------------- the record

CK_RV CRSAKeyObj::SaveObject(bool bNew) {
  if (!IsKeySlotToken()) return CObjectBase::SaveObject(bNew);
  if (GetToken() == nullptr || m_ucKID >= KEY_SLOT_COUNT) return CKR_GENERAL_ERROR;
  return SaveRecord(bNew);
}

CK_RV CRSAKeyObj::SaveRecord(bool bNew) {
  CObjectStorage* pStorage = GetToken();
  const bool bFirst = m_ucObjFileId == 0;
  CKeySlotIndex index;
  if (bFirst) {
    // The slot's entry on this volume must be free before anything is made.
    CK_RV rv = index.Read(pStorage);
    if (rv != CKR_OK) return rv;
    if (!index.IsFree(m_ucKID)) {
      MsgLogError(kTag, "key slot %u holds a key of this volume already", m_ucKID);
      return CKR_GENERAL_ERROR;
    }
    uint8_t ucFileId = 0;
    rv = pStorage->fs_GenFileID(&ucFileId);
    if (rv == CKR_OK) rv = pStorage->fs_CreateFile(ucFileId, FAT8_ATTR_PLAIN);
    if (rv != CKR_OK) {
      MsgLogError(kTag, "i_CreateObjFiles() failed!");
      return rv;
    }
    pStorage->CloseFile();
    m_ucObjFileId = ucFileId;
  }
  SetStoredPartCount(kRecordParts);

  bool bCreated = false, bReferenced = false, bIndexWrite = false;
  std::string container;
  CK_RV rv = CKR_OK;
  try {
    if (bNew) {
      container = ContainerNameText(*FindAttr(static_cast<uint32_t>(CKA_CONTAINER_NAME)));
      rv = container.empty() ? CKR_GENERAL_ERROR : LinkContainer(container, &bCreated, &bReferenced);
    }
    const uint32_t ulSize = rv == CKR_OK ? i_CalcRecordSize() : 0;
    if (rv == CKR_OK && (ulSize == 0 || ulSize > OBJ_FILE_MAX_SIZE)) {
      MsgLogError(kTag, "i_CalcObjectSize() failed!");
      rv = CKR_GENERAL_ERROR;
    }
    WipedBuffer bytes;
    if (rv == CKR_OK && !bytes.Allocate(ulSize)) {
      MsgLogError(kTag, "pobjBuff is NULL!");
      rv = CKR_HOST_MEMORY;
    }
    if (rv == CKR_OK && !i_SaveRecordToBuf(bytes.Data())) {
      MsgLogError(kTag, "i_SaveObjToBuf() failed!");
      rv = CKR_GENERAL_ERROR;
    }
    if (rv == CKR_OK && (rv = i_SaveBuf2File(bytes.Data(), ulSize, m_ucObjFileId)) != CKR_OK)
      MsgLogError(kTag, "i_SaveBuf2File() failed!");
    // The index entry lists the key: it goes last.
    if (rv == CKR_OK && bFirst) {
      index.SetEntry(m_ucKID, m_ucObjFileId);
      bIndexWrite = true;
      rv = index.Write(pStorage);
    }
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  }
  if (rv == CKR_OK) {
    // What the record and the slot now hold counts as read.
    for (uint8_t p = 0; p < kRecordParts; ++p) {
      if (!IsPartDirty(p)) continue;
      SetPartDirty(p, false);
      SetPartLoaded(p, true);
    }
    return CKR_OK;
  }
  // A first save leaves nothing behind, unless its index entry may have
  // been written: the key may be listed then, and its record and container
  // reference stay. An existing record stays as it is, or may hold the new
  // values: what changed is read from it again.
  if (bFirst && bIndexWrite && IsCommitUnknown(rv) && pStorage->LastChangeMayHaveLanded()) {
    m_ucObjFileId = 0;
    SetStoredPartCount(0);
  } else if (bFirst) {
    UndoFirstSave(bCreated, bReferenced, container);
  } else {
    DropUnsavedParts();
  }
  return rv;
}

void CRSAKeyObj::UndoFirstSave(bool bContainerCreated, bool bContainerReferenced, const std::string& container) {
  CObjectStorage* pStorage = GetToken();
  if (pStorage->FileExists(m_ucObjFileId)) pStorage->fs_DeleteFile(m_ucObjFileId);
  m_ucObjFileId = 0;
  SetStoredPartCount(0);
  if (bContainerCreated)
    pStorage->DeleteContainer(container);
  else if (bContainerReferenced)
    pStorage->ReleaseContainerRef(container);
}

CK_RV CRSAKeyObj::OverwritePrivateHalf(CCryptToken* pToken, uint8_t ucKID, bool bWithoutPublicHalf,
                                       bool* pbMayHaveLanded) {
  CK_RV rv = WriteRandomPrivateHalf(pToken, ucKID, bWithoutPublicHalf, pbMayHaveLanded);
  if (rv == CKR_OK || !*pbMayHaveLanded || CCryptToken::IsTokenGone(rv)) return rv;
  // The card may hold the old secret still: once more, while the token is
  // there. Whatever this one does, the first may have landed.
  bool bAgain = false;
  rv = WriteRandomPrivateHalf(pToken, ucKID, bWithoutPublicHalf, &bAgain);
  return rv == CKR_OK ? CKR_OK : LandingUnknown(rv);
}

CK_RV CRSAKeyObj::DeleteObjectFiles(bool* pbLeftWhole) {
  if (!IsKeySlotToken()) return CObjectBase::DeleteObjectFiles(pbLeftWhole);
  // Until the first change fails, or a later step does.
  if (pbLeftWhole != nullptr) *pbLeftWhole = true;
  const auto firstChangeFailed = [pbLeftWhole](CObjectStorage* pStorage) {
    if (pbLeftWhole != nullptr) *pbLeftWhole = !pStorage->LastChangeMayHaveLanded();
  };
  CObjectStorage* pStorage = GetToken();
  if (m_ucObjFileId == 0) return CKR_OK;
  CKeySlotIndex index;
  CK_RV rv = index.Read(pStorage);
  if (rv != CKR_OK) return rv;
  if (m_ucKID >= KEY_SLOT_COUNT || index.Entry(m_ucKID) != m_ucObjFileId) {
    // A record no entry names is no listed key: it goes alone.
    if (!pStorage->FileExists(m_ucObjFileId)) return CKR_OK;
    rv = pStorage->fs_DeleteFile(m_ucObjFileId);
    if (rv != CKR_OK) {
      MsgLogError(kTag, "fs_DeleteFile() failed!");
      firstChangeFailed(pStorage);
    }
    return rv;
  }
  // The key is listed no more before anything of it goes: an interruption
  // leaves an unlisted record, never a listed key whose secret is
  // overwritten. The record goes last: while it stays, unlisted, the next
  // login overwrites the private half of every slot no private key names
  // (CSlot's collection), this one's among them.
  index.SetEntry(m_ucKID, 0);
  if ((rv = index.Write(pStorage)) != CKR_OK && !EntryFreedAfterAll(pStorage, m_ucKID, rv)) {
    firstChangeFailed(pStorage);
    return rv;
  }
  if (pbLeftWhole != nullptr) *pbLeftWhole = false;
  bool bMayHaveLanded = false;
  if (IsPrivateKey() && (rv = OverwritePrivateHalf(Token(), m_ucKID, false, &bMayHaveLanded)) != CKR_OK) {
    // The slot may hold a random secret now, or the key's still: the key
    // stays unlisted, its record left for the next login.
    if (bMayHaveLanded) return rv;
    // The slot is as it was: listed again, the key loads as before.
    index.SetEntry(m_ucKID, m_ucObjFileId);
    if (index.Write(pStorage) != CKR_OK)
      MsgLogError(kTag, "the key of key slot %u stays unlisted with its record 0x%X", m_ucKID, m_ucObjFileId);
    return rv;
  }
  // The key is gone; a record a failure leaves behind has the next login
  // overwrite the free slots once more, and go.
  if (pStorage->FileExists(m_ucObjFileId) && pStorage->fs_DeleteFile(m_ucObjFileId) != CKR_OK)
    MsgLogError(kTag, "the record 0x%X of key slot %u stays behind", m_ucObjFileId, m_ucKID);
  return CKR_OK;
}

// ------------------------------------------------------------- reading back

bool CRSAKeyObj::i_LoadWithCache(uint8_t ucPart) {
  if (!IsKeySlotToken()) return CObjectBase::i_LoadWithCache(ucPart);
  if (IsPartLoaded(ucPart)) return true;
  if (GetToken() == nullptr) {
    MsgLogError(kTag, "CObjectBase::i_LoadWithCache() m_Token is a NULL pointer!");
    return false;
  }
  if (ucPart == kKeyMaterialPart) return LoadFromSlot();
  return m_ucObjFileId != 0 && ReadRecord(m_ucObjFileId);
}

bool CRSAKeyObj::LoadFromSlot() {
  uint8_t modulus[KEY_SLOT_MODULUS_MAX];
  uint8_t exponent[KEY_SLOT_EXPONENT_MAX];
  CK_ULONG ulModulus = sizeof modulus, ulExponent = sizeof exponent;
  if (m_ucKID >= KEY_SLOT_COUNT ||
      Token()->ReadKeySlotPublicHalf(m_ucKID, modulus, &ulModulus, exponent, &ulExponent) != CKR_OK) {
    MsgLogError(kTag, "cmd_ReadPubKey() failed!");
    return false;
  }
  const Digits publicExponent = DigitsOf(exponent, ulExponent);
  const uint32_t ulBits = static_cast<uint32_t>(ulModulus * 8);
  CObjAttr* pModulus = FindAttr(CKA_MODULUS);
  CObjAttr* pExponent = FindAttr(CKA_PUBLIC_EXPONENT);
  CObjAttr* pBits = FindAttr(CKA_MODULUS_BITS);
  if (pModulus == nullptr || pModulus->SetAttrVal(modulus, ulModulus) != CKR_OK || pExponent == nullptr ||
      pExponent->SetAttrVal(publicExponent.p, publicExponent.ulLength) != CKR_OK ||
      (!IsPrivateKey() && (pBits == nullptr || pBits->SetAttrVal(&ulBits, sizeof ulBits) != CKR_OK)))
    return false;
  SetPartLoaded(kKeyMaterialPart, true);
  SetPartDirty(kKeyMaterialPart, false);
  return true;
}
