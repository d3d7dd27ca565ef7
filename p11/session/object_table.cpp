/*
 * Keeps a slot's objects in a map ordered by handle and owns each one. Add draws handles from the
 * shared handle source. Next walks the map with upper_bound, so a walk resumes after a handle even
 * once that handle's object is gone.
 */
#include "p11/session/object_table.h"

#include "p11/objects/object_base.h"
#include "p11/session/handle_source.h"

CObjectTable::CObjectTable(CHandleSource* pHandles) : m_pHandles(pHandles) {}

CObjectTable::~CObjectTable() = default;

CK_OBJECT_HANDLE CObjectTable::Add(std::unique_ptr<CObjectBase> pObject) {
  const CK_OBJECT_HANDLE hObject = m_pHandles->Next();
  // When no handle is left, the object is not moved into the map and is destroyed as Add returns.
  if (hObject != CK_INVALID_HANDLE) m_Objects.emplace(hObject, std::move(pObject));
  return hObject;
}

CObjectBase* CObjectTable::Find(CK_OBJECT_HANDLE hObject) const {
  const auto found = m_Objects.find(hObject);
  return found != m_Objects.end() ? found->second.get() : nullptr;
}

CObjectBase* CObjectTable::Next(CK_OBJECT_HANDLE hAfter, CK_OBJECT_HANDLE* phObject) const {
  // upper_bound finds the first handle strictly above hAfter; CK_INVALID_HANDLE is 0, so it yields
  // the first entry.
  const auto next = m_Objects.upper_bound(hAfter);
  if (next == m_Objects.end()) return nullptr;
  *phObject = next->first;
  return next->second.get();
}

bool CObjectTable::Remove(CK_OBJECT_HANDLE hObject) { return m_Objects.erase(hObject) != 0; }

void CObjectTable::RemoveIf(const std::function<bool(CObjectBase&)>& pick) {
  for (auto it = m_Objects.begin(); it != m_Objects.end();) {
    if (pick(*it->second)) {
      // erase returns the following entry, so the walk goes on without touching a removed
      // iterator.
      it = m_Objects.erase(it);
    } else {
      ++it;
    }
  }
}

void CObjectTable::Clear() { m_Objects.clear(); }
