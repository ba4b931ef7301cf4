#pragma once
// Field tables that let one record type be decoded from JSON, encoded to JSON
// and printed in log lines from a single description.
//
// A record lists its fields in declaration order:
//   static constexpr auto fields() {
//     return std::make_tuple(platform::field("updateTime", "UpdateTime", &StreamInfo::UpdateTime),
//     ...);
//   }
//   static constexpr std::string_view typeName = "sync.StreamInfo";

#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform {

template <class C, class T>
struct Field {
  std::string_view key;   ///< JSON key
  std::string_view name;  ///< field name, as record printing shows it
  T C::*ptr;
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view key, std::string_view name, T C::*ptr) {
  return {key, name, ptr};
}

template <class T>
concept Record = requires {
  T::fields();
};

template <class T, class Fn>
void forEachField(Fn&& fn) {
  std::apply([&](auto... f) { (fn(f), ...); }, T::fields());
}

}  // namespace platform
