// A change of the token, from the first read that decides it to its last
// write (CCryptToken::BeginCardChange): while one lives, every file the
// module reads comes from the card, never from the daemon's file cache,
// which any local user can write. Scopes nest; the outermost one ends the
// change.
#pragma once

#include "p11/token/crypt_token.h"

class CCardChange {
 public:
  explicit CCardChange(CCryptToken* pToken) : m_pToken(pToken) {
    if (m_pToken != nullptr) m_pToken->BeginCardChange();
  }
  ~CCardChange() {
    if (m_pToken != nullptr) m_pToken->EndCardChange();
  }
  CCardChange(const CCardChange&) = delete;
  CCardChange& operator=(const CCardChange&) = delete;

 private:
  CCryptToken* m_pToken;
};
