/*
 * Builds Cedar sets and records and gives values one total order. Equality, set building and set
 * membership all go through compare_values, so a change to that order reaches all three. A set is
 * sorted and stripped of duplicates once, when built, which lets later lookups search by halves
 * and comparisons walk two sets in step. Record lookups also search by halves, but there the
 * caller supplies the sorted fields.
 */
#include "platform/cedar/value.h"

#include <algorithm>

namespace tessaline::cedar {

namespace {

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

Value Value::set(SetElements elements) {
  std::sort(elements.begin(), elements.end(),
            [](const Value& a, const Value& b) { return compare_values(a, b) < 0; });
  // std::unique drops only equal neighbours, so the sort has to come first: 3, 1, 3 becomes 1, 3,
  // 3 and then 1, 3.
  elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  Value v(Kind::Set);
  v.aggregate_ = std::make_shared<const SetElements>(std::move(elements));
  return v;
}

// The fields are stored in the order given, neither sorted nor checked; out of order, field()
// could miss a name that is there.
Value Value::record(RecordFields fields) {
  Value v(Kind::Record);
  v.aggregate_ = std::make_shared<const RecordFields>(std::move(fields));
  return v;
}

// For records only: as_record() dereferences aggregate_, which is null in a scalar. The result
// points into the shared node and lasts only while some value holds that node.
const Value* Value::field(std::string_view name) const {
  const RecordFields& fields = as_record();
  auto it =
      std::lower_bound(fields.begin(), fields.end(), name,
                       [](const auto& field, std::string_view key) { return field.first < key; });
  if (it == fields.end() || it->first != name) return nullptr;
  return &it->second;
}

bool Value::set_contains(const Value& element) const {
  const SetElements& elements = as_set();
  auto it =
      std::lower_bound(elements.begin(), elements.end(), element,
                       [](const Value& a, const Value& b) { return compare_values(a, b) < 0; });
  return it != elements.end() && *it == element;
}

bool operator==(const Value& a, const Value& b) {
  return compare_values(a, b) == 0;
}

int compare_values(const Value& a, const Value& b) {
  // Kinds compare before contents, so the long 5 and a decimal stored as 5 are never equal.
  if (a.kind_ != b.kind_) return three_way(a.kind_, b.kind_);
  switch (a.kind_) {
    case Kind::Bool:
    case Kind::Long:
    case Kind::Decimal:
    case Kind::Datetime:
    case Kind::Duration:
      return three_way(a.as_long(), b.as_long());
    case Kind::String:
      return three_way(a.as_string(), b.as_string());
    case Kind::Entity:
      if (int c = three_way(a.entity_type(), b.entity_type())) return c;
      return three_way(a.entity_id(), b.entity_id());
    case Kind::Ipaddr:
      if (int c = three_way(a.as_ip().v6, b.as_ip().v6)) return c;
      if (int c = three_way(a.as_ip().bytes, b.as_ip().bytes)) return c;
      return three_way(a.as_ip().prefix, b.as_ip().prefix);
    case Kind::Set: {
      const SetElements& x = a.as_set();
      const SetElements& y = b.as_set();
      // The smaller set comes first whatever it holds: {9} sorts before {1, 2}.
      if (x.size() != y.size()) return three_way(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i)
        if (int c = compare_values(x[i], y[i])) return c;
      return 0;
    }
    case Kind::Record: {
      const RecordFields& x = a.as_record();
      const RecordFields& y = b.as_record();
      if (x.size() != y.size()) return three_way(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (int c = three_way(x[i].first, y[i].first)) return c;
        if (int c = compare_values(x[i].second, y[i].second)) return c;
      }
      return 0;
    }
  }
  return 0;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "bool";
    case Kind::Long:
      return "long";
    case Kind::String:
      return "string";
    case Kind::Entity:
      return "entity";
    case Kind::Set:
      return "set";
    case Kind::Record:
      return "record";
    case Kind::Ipaddr:
      return "ipaddr";
    case Kind::Decimal:
      return "decimal";
    case Kind::Datetime:
      return "datetime";
    case Kind::Duration:
      return "duration";
  }
  return "value";
}

}  // namespace tessaline::cedar
