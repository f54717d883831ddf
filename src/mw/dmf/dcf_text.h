// Helpers of the DCF sources: bounded UTF-16 text and a pool-1 directory
// search record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dcf.h"
#include "mw/deps.h"
#include "mw/util.h"

namespace dcf {

// Position of the last c in s, -1 when there is none.
inline int last_of(const char16_t* s, char16_t c) {
  int at = -1;
  for (int i = 0; s != nullptr && s[i] != 0; ++i)
    if (s[i] == c) at = i;
  return at;
}

// Position of the last path separator ('\\' or '/'), -1 when there is none.
inline int last_sep(const char16_t* s) {
  const int a = last_of(s, u'\\'), b = last_of(s, u'/');
  return a > b ? a : b;
}

// Appends to a UTF-16 buffer of a fixed size; once something does not fit
// the whole text counts as failed.
class Text {
 public:
  Text(char16_t* b, int cap) : b_(b), cap_(cap) {
    if (cap_ > 0) b_[0] = 0;
  }
  Text& put(char16_t c) {
    if (n_ + 1 >= cap_) {
      ok_ = false;
    } else {
      b_[n_++] = c;
      b_[n_] = 0;
    }
    return *this;
  }
  Text& put(const char16_t* s, int max = 1 << 20) {
    for (int i = 0; s != nullptr && s[i] != 0 && i < max; ++i) put(s[i]);
    return *this;
  }
  // value with exactly `digits` decimal digits; a value that needs more fails.
  Text& num(std::uint32_t v, int digits) {
    if (digits < 0 || digits > 8 || (digits > 0 && v >= dcfu_pow10(digits))) {
      ok_ = false;
      return *this;
    }
    for (int k = digits - 1; k >= 0; --k) put(static_cast<char16_t>(u'0' + v / dcfu_pow10(k) % 10));
    return *this;
  }
  bool ok() const { return ok_; }
  int size() const { return n_; }
  void cut(int n) {
    if (n >= 0 && n <= n_) {
      n_ = n;
      b_[n_] = 0;
    }
  }

 private:
  char16_t* b_;
  int cap_;
  int n_ = 0;
  bool ok_ = true;
};

// A directory search record from pool 1, released on every way out.
class Search {
 public:
  Search() {
    if (mw_mpl_get(MW_MPL_HEAP, reinterpret_cast<void**>(&dta_), MW_MPL_NO_RAW, sizeof(FF_DTA)) < 0) {
      dta_ = nullptr;
      printk("Cannot get FF_DTA buffer!!");
    }
  }
  ~Search() {
    if (dta_ != nullptr && mw_mpl_rel(MW_MPL_HEAP, dta_) < 0) printk("Cannot release FF_DTA buffer!!");
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  bool ok() const { return dta_ != nullptr; }
  bool first(const char16_t* pattern, std::uint32_t attr) { return ff_findfirst(pattern, attr, dta_) >= 0; }
  bool next() { return ff_findnext(dta_) >= 0; }
  const char16_t* long_name() const { return reinterpret_cast<const char16_t*>(dta_->long_name); }
  const char16_t* short_name() const { return reinterpret_cast<const char16_t*>(dta_->short_name); }
  const char16_t* name() const { return long_name()[0] != 0 ? long_name() : short_name(); }
  std::uint8_t attr() const { return dta_->attr; }
  std::uint64_t size() const { return dta_->size; }
  FF_DTA* dta() { return dta_; }

 private:
  FF_DTA* dta_ = nullptr;
};

// Zeroed bytes from pool 1; the message (with %x for the size) on failure.
inline void* take(std::uint32_t size, const char* msg) {
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, size) < 0 || p == nullptr) {
    printk(msg, static_cast<unsigned>(size));
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

inline void narrow(const char16_t* s, char* out, int cap) {
  int i = 0;
  for (; s != nullptr && s[i] != 0 && i < cap - 1; ++i) out[i] = static_cast<char>(s[i] & 0xff);
  out[i] = 0;
}

// A growing array of plain records in pool-1 memory, given back when it
// goes. reserve, resize and push_back answer false when the pool has no room;
// the records kept so far stay.
template <typename T>
class PoolArray {
 public:
  PoolArray() = default;
  ~PoolArray() {
    if (p_ != nullptr && mw_mpl_rel(MW_MPL_HEAP, p_) < 0) printk("Cannot release DCF buffer!!");
  }
  PoolArray(const PoolArray&) = delete;
  PoolArray& operator=(const PoolArray&) = delete;
  bool reserve(std::size_t n) {
    if (n <= cap_) return true;
    void* q = nullptr;
    const std::uint32_t bytes = static_cast<std::uint32_t>(n * sizeof(T));
    if (mw_mpl_get(MW_MPL_HEAP, &q, MW_MPL_NO_RAW, bytes) < 0 || q == nullptr) {
      printk("Fail to get mpl, size %x", static_cast<unsigned>(bytes));
      return false;
    }
    if (n_ > 0) std::memcpy(q, p_, n_ * sizeof(T));
    if (p_ != nullptr) mw_mpl_rel(MW_MPL_HEAP, p_);
    p_ = static_cast<T*>(q);
    cap_ = n;
    return true;
  }
  bool resize(std::size_t n) {
    if (!reserve(n)) return false;
    for (std::size_t i = n_; i < n; ++i) p_[i] = T{};
    n_ = n;
    return true;
  }
  bool push_back(const T& v) {
    if (n_ == cap_ && !reserve(cap_ < 8 ? 8 : cap_ * 2)) return false;
    p_[n_++] = v;
    return true;
  }
  void clear() { n_ = 0; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return p_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0, cap_ = 0;
};

}  // namespace dcf
