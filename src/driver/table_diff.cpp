#include "driver/table_diff.h"

#include <bit>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace driver {

namespace {

template <class T>
bool same(const T& a, const T& b);

// The members of a record, visited in declaration order: the first visit notes the members of one
// side, the second compares the other side's with them.
struct Note {
  std::vector<const void*>& members;
  template <class F>
  void operator()(const char*, const F& f) {
    members.push_back(&f);
  }
};
struct Compare {
  const std::vector<const void*>& members;
  size_t next = 0;
  bool equal = true;
  template <class F>
  void operator()(const char*, const F& f) {
    if (equal) equal = same(*static_cast<const F*>(members[next]), f);
    ++next;
  }
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, common::Value>) {
    return common::Identical(a, b);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>>(a) ==
           std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>>(b);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_integral_v<T> || std::is_enum_v<T>) {
    return a == b;
  } else if constexpr (IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (!same(i->first, j->first) || !same(i->second, j->second)) return false;
    return true;
  } else {
    std::vector<const void*> members;
    Note note{members};
    T::JsonFields(a, note);
    Compare compare{members};
    T::JsonFields(b, compare);
    return compare.equal;
  }
}

}  // namespace

bool SameTable(const model::Model& a, const model::Model& b) { return same(a, b); }

}  // namespace driver
