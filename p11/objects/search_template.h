// The search template of C_FindObjectsInit, held the way objects hold their
// attributes, so that a CK_ULONG searched for in 4 or 8 bytes meets the
// 4 bytes an object holds.
#pragma once

#include <vector>

#include <p11-kit/pkcs11.h>

#include "p11/objects/obj_attr.h"

class CSearchTemplate {
 public:
  // Takes a copy of the application's template. CKR_ATTRIBUTE_VALUE_INVALID
  // for a value of the wrong shape (CheckAttributeValue), CKR_HOST_MEMORY
  // when a copy cannot be had. A type above 32 bits is one no object has:
  // the template then matches nothing. An empty template matches everything.
  CK_RV Init(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

  bool MatchesNothing() const { return m_bMatchesNothing; }
  const std::vector<CObjAttr>& Attributes() const { return m_Attributes; }

 private:
  std::vector<CObjAttr> m_Attributes;
  bool m_bMatchesNothing = false;
};
