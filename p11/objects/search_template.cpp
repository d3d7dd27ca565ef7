/*
 * Copies a C_FindObjectsInit template into CObjAttr values, one per usable attribute. Init first
 * clears earlier attributes and the matches-nothing flag, so the same object can be initialised
 * again.
 */
#include "p11/objects/search_template.h"

#include <new>

CK_RV CSearchTemplate::Init(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  m_Attributes.clear();
  m_bMatchesNothing = false;
  if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  try {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CObjAttr attribute;
      const CK_RV rv = attribute.SetFromCKAttribute(pTemplate[i]);
      // A type that cannot be held does not fail Init. It only sets the flag that empties the
      // search result.
      if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
        m_bMatchesNothing = true;
        continue;
      }
      if (rv != CKR_OK) return rv;
      m_Attributes.push_back(std::move(attribute));
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}
