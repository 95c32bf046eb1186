#pragma once
// One field list per record, from which both its strict reader and its ordered writer come.
//
// A record lists its fields once, in declared order, next to its struct:
//
//   struct ForwardDefinition { std::string id; std::string type; ... };
//   constexpr auto record_fields(json::Tag<ForwardDefinition>) {
//     using F = ForwardDefinition;
//     return json::record("ForwardDefinition", json::required_field("id", &F::id),
//                         json::required_field("type", &F::type), ...,
//                         json::optional_field("group", &F::group));
//   }
//   using json::read_value;       // once per namespace that holds records, so that calls
//   using json::to_ordered_json;  // from anywhere find these by argument-dependent lookup
//
// read_value then reads the record with RecordReader (object or array form, the field count
// is the length of the list), and to_ordered_json writes every field in that order: nested
// records, lists and optionals (null when absent) through the same two names, enumerations
// through their to_string. A format that leaves an absent member out instead of writing null
// says so on the field: optional_field(key, &C::member, json::Absent::omit). A record that is read only in object form says json::object_record.
// A record extends another by naming the other's list among its fields
// (json::record("JumpConnect", record_fields(json::Tag<JumpHost>{}), ...)).
//
// A record whose JSON is not a plain field list (a constant member, a settings map, an event
// with its type first) keeps a hand-written read_value / to_ordered_json under the same names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "otl/core/json.hpp"

namespace otl::json {

template <class T>
struct Tag {};

// How the writer shows an absent optional member: as null, or not at all.
enum class Absent { null, omit };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool required;
  Absent absent;
};

template <class C, class M>
constexpr Field<C, M> required_field(std::string_view key, M C::*member) {
  return {key, member, true, Absent::null};
}
// Left at the member's default when the member (or trailing array element) is absent.
template <class C, class M>
constexpr Field<C, M> optional_field(std::string_view key, M C::*member, Absent absent = Absent::null) {
  return {key, member, false, absent};
}

template <class List>
struct RecordFields {
  std::string_view name;
  bool object_only;
  List fields;  // a std::tuple of Field
};

namespace record_detail {
template <class C, class M>
constexpr auto as_tuple(const Field<C, M>& f) {
  return std::tuple<Field<C, M>>(f);
}
template <class List>
constexpr auto as_tuple(const RecordFields<List>& r) {
  return r.fields;
}
template <class... Parts>
constexpr auto make(std::string_view name, bool object_only, const Parts&... parts) {
  auto list = std::tuple_cat(as_tuple(parts)...);
  return RecordFields<decltype(list)>{name, object_only, list};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace record_detail

// Fields are Field values or another record's list (spliced in place).
template <class... Parts>
constexpr auto record(std::string_view name, const Parts&... parts) {
  return record_detail::make(name, false, parts...);
}
// Refuses the array form ("invalid type: ..., expected struct <name>").
template <class... Parts>
constexpr auto object_record(std::string_view name, const Parts&... parts) {
  return record_detail::make(name, true, parts...);
}

template <class T>
concept Record = requires { record_fields(Tag<T>{}); };

// The record's fields, in order, from a reader that may have read other members first (an
// event whose kind decides which record follows).
template <Record T>
void read_fields(RecordReader& reader, T& out) {
  constexpr auto r = record_fields(Tag<T>{});
  std::apply(
      [&](const auto&... f) {
        ((f.required ? reader.required(f.key, out.*(f.member)) : reader.optional(f.key, out.*(f.member))), ...);
      },
      r.fields);
}

template <Record T>
void read_value(const Node& node, T& out) {
  constexpr auto r = record_fields(Tag<T>{});
  if (r.object_only && node.kind != Node::Kind::object) fail_type(node, "struct " + std::string(r.name));
  RecordReader reader(node, r.name, std::tuple_size_v<decltype(r.fields)>);
  read_fields(reader, out);
  reader.done();
}

template <class V>
OrderedJson ordered_value(const V& v);

namespace record_detail {
template <class C, class M>
void put_field(OrderedJson& o, const Field<C, M>& f, const M& v) {
  if constexpr (is_optional<M>::value) {
    if (!v && f.absent == Absent::omit) return;
  }
  o[std::string(f.key)] = ordered_value(v);
}
}  // namespace record_detail

template <Record T>
OrderedJson to_ordered_json(const T& value) {
  constexpr auto r = record_fields(Tag<T>{});
  OrderedJson o = OrderedJson::object();
  std::apply([&](const auto&... f) { (record_detail::put_field(o, f, value.*(f.member)), ...); }, r.fields);
  return o;
}

// One field's value: a record (field list or hand-written), a list, an optional, an
// enumeration word, or a plain JSON value.
template <class V>
OrderedJson ordered_value(const V& v) {
  if constexpr (requires { to_ordered_json(v); }) {
    return to_ordered_json(v);
  } else if constexpr (record_detail::is_optional<V>::value) {
    if (!v) return nullptr;
    return ordered_value(*v);
  } else if constexpr (record_detail::is_vector<V>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(ordered_value(item));
    return a;
  } else if constexpr (std::is_enum_v<V>) {
    return std::string(to_string(v));
  } else {
    return OrderedJson(v);
  }
}

}  // namespace otl::json
