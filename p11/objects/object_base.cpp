// CObjectBase: set-up, the attribute map, reading attributes and the part
// flags. Changes are in object_base_changes.cpp, the part files in
// object_base_files.cpp and the loader in object_base_loader.cpp.
#include "p11/objects/object_base.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "p11/objects/object_storage.h"
#include "p11/objects/search_template.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

}  // namespace

// InitObject chooses its template from the file-system version copied here; a null storage gives
// version 0.
void CObjectBase::SetToken(CObjectStorage* pToken) {
  m_pToken = pToken;
  m_ulFSType = pToken != nullptr ? pToken->GetFSType() : 0;
}

bool CObjectBase::InitAttributes(const ObjectTemplate* pTemplate) {
  m_Attrs.clear();
  // The map is cleared first, so a refused template leaves the object with no attributes.
  if (pTemplate == nullptr || pTemplate->pRows == nullptr || pTemplate->ulCount == 0) return false;
  m_pTemplate = pTemplate->pRows;
  m_ulTemplateCount = pTemplate->ulCount;
  try {
    for (uint32_t i = 0; i < m_ulTemplateCount; ++i) {
      const OBJ_ATTR_TEMPLATE& row = m_pTemplate[i];
      CObjAttr attribute(row.ulType);
      // A type named twice in the template, or a default that CheckAttributeValue refuses, fails
      // the whole set-up.
      if (m_Attrs.count(row.ulType) != 0 || attribute.SetAttrVal(row.pDefault, row.ulDefaultLength) != CKR_OK) {
        m_Attrs.clear();
        return false;
      }
      m_Attrs.emplace(row.ulType, std::move(attribute));
    }
  } catch (const std::bad_alloc&) {
    m_Attrs.clear();
    return false;
  }
  // Every part of a new object counts as loaded and dirty, so the first SaveObject writes them
  // all.
  for (uint32_t i = 0; i < m_ulTemplateCount; ++i) {
    SetPartLoaded(m_pTemplate[i].ucPart, true);
    m_bDirty[m_pTemplate[i].ucPart] = true;
  }
  // An object already placed keeps its place's CKA_TOKEN and CKA_PRIVATE over the template
  // defaults, without a log line.
  KeepPlaceFlags(false);
  return true;
}

CObjAttr* CObjectBase::FindAttr(uint32_t ulType) {
  auto found = m_Attrs.find(ulType);
  return found != m_Attrs.end() ? &found->second : nullptr;
}

const CObjAttr* CObjectBase::FindAttr(uint32_t ulType) const {
  auto found = m_Attrs.find(ulType);
  return found != m_Attrs.end() ? &found->second : nullptr;
}

// The scan is linear over the template, and the first row of the type decides.
uint8_t CObjectBase::GetAttrPart(CK_ATTRIBUTE_TYPE type) const {
  for (uint32_t i = 0; i < m_ulTemplateCount; ++i)
    if (m_pTemplate[i].ulType == type) return m_pTemplate[i].ucPart;
  return NO_PART;
}

uint32_t CObjectBase::PartCount() const { return PartCountOf(ObjectTemplate{m_pTemplate, m_ulTemplateCount}); }

bool CObjectBase::GetObjAttrByType(CK_ATTRIBUTE_TYPE type, CObjAttr** ppAttr) {
  const uint8_t ucPart = GetAttrPart(type);
  if (ucPart == NO_PART) return false;
  // A part is read only for a token object whose part is not loaded; a failed read gives false,
  // and the value held is not used.
  if (!IsPartLoaded(ucPart) && IsTokenObj() && !i_LoadWithCache(ucPart)) {
    MsgLogError(kTag, "i_LoadWithCache() failed!");
    return false;
  }
  CObjAttr* pAttr = FindAttr(static_cast<uint32_t>(type));
  // A type in the template but missing from the map (InitAttributes empties the map when it fails)
  // is logged and fails.
  if (pAttr == nullptr) {
    MsgLogError(kTag, "CObjectBase::GetObjAttribute::find() failed!");
    return false;
  }
  *ppAttr = pAttr;
  return true;
}

bool CObjectBase::GetObjClass(CK_OBJECT_CLASS* pClass) {
  CObjAttr* pAttr = nullptr;
  if (!GetObjAttrByType(CKA_CLASS, &pAttr)) return false;
  *pClass = pAttr->GetULongValue();
  return true;
}

bool CObjectBase::IsTokenObj() const {
  // A placed object answers from its place alone.
  if (m_Place.has_value()) return m_Place->bToken;
  const CObjAttr* pAttr = FindAttr(CKA_TOKEN);
  if (pAttr == nullptr) {
    MsgLogError(kTag, "CObjectBase::GetObjAttribute::find() failed!");
    return false;
  }
  return pAttr->GetBoolValue();
}

bool CObjectBase::IsPrivateObj() const {
  if (m_Place.has_value()) return m_Place->bPrivate;
  const CObjAttr* pAttr = FindAttr(CKA_PRIVATE);
  if (pAttr == nullptr) {
    MsgLogError(kTag, "IsPrivateObj::GetObjAttrByType() failed!");
    return false;
  }
  return pAttr->GetBoolValue();
}

void CObjectBase::SetObjTokenAttr() {
  const uint8_t ucPart = GetAttrPart(CKA_TOKEN);
  if (ucPart == NO_PART || IsPlaced()) return;
  CObjAttr* pAttr = FindAttr(CKA_TOKEN);
  // SetByteValue gives an empty CKA_TOKEN one byte first; its part is then loaded and clean, while
  // SetObjPrivateAttr leaves its part dirty.
  if (pAttr == nullptr || !pAttr->SetByteValue(1)) {
    MsgLogError(kTag, "CObjectBase::SetObjTokenAttr() terminated abnormally!");
    return;
  }
  SetPartLoaded(ucPart, true);
  SetPartDirty(ucPart, false);
}

void CObjectBase::SetObjPrivateAttr(bool bPrivate) {
  const uint8_t ucPart = GetAttrPart(CKA_PRIVATE);
  if (ucPart == NO_PART || IsPlaced()) return;
  CObjAttr* pAttr = FindAttr(CKA_PRIVATE);
  if (pAttr == nullptr || !pAttr->SetByteValue(bPrivate ? 1 : 0)) {
    MsgLogError(kTag, "CObjectBase::SetObjPrivateAttr() terminated abnormally!");
    return;
  }
  SetPartLoaded(ucPart, true);
  SetPartDirty(ucPart, true);
}

void CObjectBase::PlaceOnVolume(bool bPrivate) {
  // Held flags that differ are overwritten without a log line, and neither part is marked dirty.
  m_Place = Place{true, bPrivate};
  KeepPlaceFlags(false);
}

void CObjectBase::PlaceAsMade() {
  if (IsPlaced()) return;
  // Both are read before m_Place is set, so they come from the held attributes.
  const bool bToken = IsTokenObj(), bPrivate = IsPrivateObj();
  m_Place = Place{bToken, bPrivate};
}

void CObjectBase::KeepPlaceFlags(bool bStoredBefore) {
  if (!m_Place.has_value()) return;
  const struct {
    CK_ATTRIBUTE_TYPE type;
    bool bValue;
  } kPlaceFlags[] = {{CKA_TOKEN, m_Place->bToken}, {CKA_PRIVATE, m_Place->bPrivate}};
  for (const auto& flag : kPlaceFlags) {
    CObjAttr* pAttr = FindAttr(static_cast<uint32_t>(flag.type));
    if (pAttr == nullptr) continue;
    const uint8_t ucValue = flag.bValue ? 1 : 0;
    // A flag that already holds exactly the one byte of the place's value is left alone; any other
    // length or value is rewritten.
    const bool bStoredOther = pAttr->GetValueLen() != 1 || *pAttr->GetValuePtr() != ucValue;
    if (!bStoredOther) continue;
    const char* szPlace = !m_Place->bToken     ? "in the session"
                          : m_Place->bPrivate ? "on the private volume"
                                              : "on the public volume";
    if (bStoredBefore)
      MsgLogError(kTag, "%s: a file of the object %s says otherwise of %s; the object's place holds",
                  m_strName.c_str(), szPlace, flag.type == CKA_TOKEN ? "CKA_TOKEN" : "CKA_PRIVATE");
    if (!pAttr->SetByteValue(ucValue)) MsgLogError(kTag, "%s: the flag cannot be held", m_strName.c_str());
  }
}

void CObjectBase::TakeLoadedObject(CObjectBase& loaded) {
  // The template must be the same class's. The attributes are swapped in, and the loaded object's
  // map, which now holds the old ones, is cleared and so wiped.
  m_pTemplate = loaded.m_pTemplate;
  m_ulTemplateCount = loaded.m_ulTemplateCount;
  m_Attrs.swap(loaded.m_Attrs);
  loaded.m_Attrs.clear();
  std::copy(std::begin(loaded.m_bLoaded), std::end(loaded.m_bLoaded), m_bLoaded);
  std::copy(std::begin(loaded.m_bDirty), std::end(loaded.m_bDirty), m_bDirty);
  std::copy(std::begin(loaded.m_ullLoadedIn), std::end(loaded.m_ullLoadedIn), m_ullLoadedIn);
  m_IndexRows.swap(loaded.m_IndexRows);
  std::copy(std::begin(loaded.m_fID), std::end(loaded.m_fID), m_fID);
  std::copy(std::begin(loaded.m_bPartFileFound), std::end(loaded.m_bPartFileFound), m_bPartFileFound);
  m_fIDCount = loaded.m_fIDCount;
  // Flags decoded from the files yield to the place, and each difference is logged.
  KeepPlaceFlags(true);
}

bool CObjectBase::MatchTemplate(const CSearchTemplate& search) {
  // A search that matches nothing is refused before any part is read.
  if (search.MatchesNothing()) return false;
  for (const CObjAttr& wanted : search.Attributes()) {
    CObjAttr* pAttr = nullptr;
    if (!GetObjAttrByType(wanted.GetType(), &pAttr) || !pAttr->MatchAttr(wanted)) return false;
  }
  return true;
}

// ------------------------------------------------------------ part flags

uint64_t CObjectBase::CardChangeNumber() const { return m_pToken != nullptr ? m_pToken->CardChangeNumber() : 0; }

bool CObjectBase::IsPartLoaded(uint8_t ucPart) const {
  if (m_fIDCount == 0) return true;
  if (ucPart >= OBJ_MAX_PART_FILES || !m_bLoaded[ucPart]) return false;
  const uint64_t ullChange = CardChangeNumber();
  // With no card change open (0), the flag is trusted. Inside change 5, a part loaded outside a
  // change (0) or in change 4 counts as unloaded unless it is dirty.
  return ullChange == 0 || m_bDirty[ucPart] || m_ullLoadedIn[ucPart] == ullChange;
}

void CObjectBase::SetPartLoaded(uint8_t ucPart, bool bLoaded) {
  if (ucPart >= OBJ_MAX_PART_FILES) return;
  m_bLoaded[ucPart] = bLoaded;
  // The change number is recorded so IsPartLoaded can tell a read inside the open card change from
  // an earlier one; an unloaded part records 0.
  m_ullLoadedIn[ucPart] = bLoaded ? CardChangeNumber() : 0;
}

void CObjectBase::SetPartDirty(uint8_t ucPart, bool bDirty) {
  if (ucPart < OBJ_MAX_PART_FILES) m_bDirty[ucPart] = bDirty;
}

bool CObjectBase::HasUnloadedPart() const {
  // Only parts that have files are looked at, so an object with no files has no unloaded part.
  for (uint32_t p = 0; p < m_fIDCount; ++p)
    if (!IsPartLoaded(static_cast<uint8_t>(p))) return true;
  return false;
}

void CObjectBase::InvalidatePartsAfterIndex() {
  // Part 0 stays loaded with the index file just read. Every other part of the template becomes
  // unloaded and clean, which drops its unsaved changes.
  SetPartLoaded(0, true);
  for (uint32_t i = 0; i < m_ulTemplateCount; ++i) {
    if (m_pTemplate[i].ucPart == 0) continue;
    SetPartLoaded(m_pTemplate[i].ucPart, false);
    SetPartDirty(m_pTemplate[i].ucPart, false);
  }
}

void CObjectBase::InvalidateAttr(CK_ATTRIBUTE_TYPE type) {
  const uint8_t ucPart = GetAttrPart(type);
  // A type the template lacks changes nothing; otherwise the whole part, not just this attribute,
  // is read again on its next use.
  if (ucPart == NO_PART) return;
  SetPartLoaded(ucPart, false);
  SetPartDirty(ucPart, false);
}
