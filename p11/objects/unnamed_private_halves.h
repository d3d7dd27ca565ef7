// Private halves of key slots that no private key object names. The card
// has no key deletion: a key it took for an object that is never named, or
// whose object is gone, stays in its slot, usable by anyone who addresses
// the slot, until its private half is overwritten.
//
// The private volume tells whether a slot may hold one: a plain file (FAT8
// attribute 0) of the private volume that its key-slot index does not
// name, other than the index itself. A deletion leaves one while its
// overwrite is not known to have landed (the key's own record,
// CRSAKeyObj::DeleteObjectFiles), and a new key leaves one while its record
// is not named (an empty file, CPendingPrivateHalf). A login that finds
// such a file overwrites the private half of every slot no private key
// names, then deletes the files (CSlot's collection of key slots); where
// none is, nothing is read.
//
// The caller holds the slot transaction and the token lock, with the PKI
// application selected and the user's PIN proved.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

class CCryptToken;
class CObjectStorage;

// A private half the token is about to take into key slot ucKID for a new
// private key whose record the private volume's index does not name yet:
// an on-token key-pair generation, an import. Each step leaves the volume
// that was current before it current again.
class CPendingPrivateHalf {
 public:
  // The key slot of the token behind pStorage (a token object storage).
  CPendingPrivateHalf(CObjectStorage* pStorage, uint8_t ucKID);
  CPendingPrivateHalf(const CPendingPrivateHalf&) = delete;
  CPendingPrivateHalf& operator=(const CPendingPrivateHalf&) = delete;

  // Leaves an empty plain file on the private volume, before anything goes
  // into the slot; when it fails (its code: CKR_DEVICE_MEMORY for a volume
  // without room) nothing may go in, and a file it made stays for the next
  // login.
  CK_RV Mark();
  // The key's record is named in the private volume's index now: the file
  // goes (a failure is only logged: the next login collects it).
  void Named();
  // The key did not get its named record, for rv. While the token is there,
  // the private volume's index is read: where it names a key in the slot (a
  // save whose last write lost its answer landed after all), the file goes;
  // where it leaves the slot free, the slot's private half is overwritten
  // at once (CRSAKeyObj::OverwritePrivateHalf, a slot without a public half
  // too) and the file goes once that landed. Otherwise the file stays for
  // the next login. Returns rv.
  CK_RV Abandon(CK_RV rv);

 private:
  // Deletes the file from the private volume, which is mounted.
  void DeleteMark();

  CObjectStorage* m_pStorage;
  CCryptToken* m_pToken;
  uint8_t m_ucKID;
  uint8_t m_ucMark = 0;  // the file's id; 0 while there is none
};
