// An application's template for the PKCS#11 calls of the tests, holding its
// values: entries added one by one, each pointing at a value of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace qvtest {

class Template {
 public:
  using Bytes = std::vector<uint8_t>;

  Template() = default;
  // A copy holds values of its own.
  Template(const Template& other) {
    for (const CK_ATTRIBUTE& entry : other.entries_) {
      const auto* p = static_cast<const uint8_t*>(entry.pValue);
      Add(entry.type, Bytes(p, p + entry.ulValueLen));
    }
  }
  Template(Template&&) = default;
  Template& operator=(const Template&) = delete;

  Template& Add(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    values_.push_back(value);
    entries_.push_back({type, values_.back().data(), values_.back().size()});
    return *this;
  }
  Template& Number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return Add(type, bytes);
  }
  Template& Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
    return Add(type, Bytes{static_cast<uint8_t>(bValue ? CK_TRUE : CK_FALSE)});
  }
  Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) { return Add(type, Bytes(text.begin(), text.end())); }

  CK_ATTRIBUTE* Entries() { return entries_.data(); }
  CK_ULONG Count() const { return entries_.size(); }

 private:
  std::deque<Bytes> values_;
  std::vector<CK_ATTRIBUTE> entries_;
};

}  // namespace qvtest
