#pragma once

#include <functional>
#include <map>
#include <memory>

#include <p11-kit/pkcs11.h>

class CHandleSource;
class CObjectBase;

// The objects a slot keeps for this process (token objects read from its
// token, session objects its sessions made), each under a handle of its own.
// The table owns them. Handles come from the slot manager's handle source,
// which also gives the session handles, so that neither kind is taken for the
// other; no handle is given twice, so one that outlived its object names
// nothing. The table is ordered by handle: a walk resumes behind the last
// handle it passed (Next), whatever left the table meanwhile.
//
// The table has no lock: it is used under the slot transaction.
class CObjectTable {
 public:
  explicit CObjectTable(CHandleSource* pHandles);
  ~CObjectTable();
  CObjectTable(const CObjectTable&) = delete;
  CObjectTable& operator=(const CObjectTable&) = delete;

  // Takes the object and gives it the next handle; CK_INVALID_HANDLE (the
  // object deleted) once the handles are used up.
  CK_OBJECT_HANDLE Add(std::unique_ptr<CObjectBase> pObject);
  // The object of that handle, null for none.
  CObjectBase* Find(CK_OBJECT_HANDLE hObject) const;
  // The object with the lowest handle above hAfter (CK_INVALID_HANDLE: the
  // first), its handle in *phObject; null at the end of the table.
  CObjectBase* Next(CK_OBJECT_HANDLE hAfter, CK_OBJECT_HANDLE* phObject) const;
  // Deletes the object of that handle; false when there is none.
  bool Remove(CK_OBJECT_HANDLE hObject);
  // Deletes every object the predicate picks.
  void RemoveIf(const std::function<bool(CObjectBase&)>& pick);
  void Clear();
  size_t Size() const { return m_Objects.size(); }

 private:
  CHandleSource* m_pHandles;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<CObjectBase>> m_Objects;
};
