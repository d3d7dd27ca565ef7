// The module's signing and verification calls as tests make them: one
// signature in one part (its length asked first) or hashed in parts, one
// verification; each step's result is expected to be CKR_OK.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

namespace sigtest {

using Data = std::vector<uint8_t>;

inline CK_BYTE_PTR P(const Data& bytes) { return const_cast<CK_BYTE*>(bytes.data()); }

// With bRecover, through C_SignRecoverInit and C_SignRecover.
inline Data SignOnce(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, const Data& data,
                     bool bRecover = false) {
  CK_MECHANISM mechanism = {type, nullptr, 0};
  auto init = bRecover ? C_SignRecoverInit : C_SignInit;
  auto sign = bRecover ? C_SignRecover : C_Sign;
  CK_ULONG length = 0;
  EXPECT_EQ(init(hSession, &mechanism, hKey), CKR_OK);
  EXPECT_EQ(sign(hSession, P(data), data.size(), nullptr, &length), CKR_OK);
  Data signature(length);
  EXPECT_EQ(sign(hSession, P(data), data.size(), signature.data(), &length), CKR_OK);
  signature.resize(length);
  return signature;
}

// The data cut at the offsets, each piece one update.
template <typename Update>
void Feed(CK_SESSION_HANDLE hSession, Update update, const Data& data, const std::vector<size_t>& cuts) {
  size_t from = 0;
  for (size_t to : cuts) {
    EXPECT_EQ(update(hSession, P(data) + from, to - from), CKR_OK);
    from = to;
  }
  EXPECT_EQ(update(hSession, P(data) + from, data.size() - from), CKR_OK);
}

inline Data SignInParts(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, const Data& data,
                        const std::vector<size_t>& cuts) {
  CK_MECHANISM mechanism = {type, nullptr, 0};
  EXPECT_EQ(C_SignInit(hSession, &mechanism, hKey), CKR_OK);
  Feed(hSession, C_SignUpdate, data, cuts);
  Data signature(256);
  CK_ULONG length = signature.size();
  EXPECT_EQ(C_SignFinal(hSession, signature.data(), &length), CKR_OK);
  signature.resize(length);
  return signature;
}

// The verification's result (or the Init's failure).
inline CK_RV VerifyOnce(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, const Data& data,
                        const Data& signature) {
  CK_MECHANISM mechanism = {type, nullptr, 0};
  const CK_RV rv = C_VerifyInit(hSession, &mechanism, hKey);
  return rv != CKR_OK ? rv : C_Verify(hSession, P(data), data.size(), P(signature), signature.size());
}

inline CK_RV VerifyInParts(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey,
                           const Data& data, const std::vector<size_t>& cuts, const Data& signature) {
  CK_MECHANISM mechanism = {type, nullptr, 0};
  EXPECT_EQ(C_VerifyInit(hSession, &mechanism, hKey), CKR_OK);
  Feed(hSession, C_VerifyUpdate, data, cuts);
  return C_VerifyFinal(hSession, P(signature), signature.size());
}

}  // namespace sigtest
