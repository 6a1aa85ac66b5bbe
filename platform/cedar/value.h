// Cedar runtime values: booleans, 64-bit longs, strings, entity references,
// sets, records and the extension values (ipaddr, decimal, datetime,
// duration).
//
// Texts are views: they point into the parsed policy set's storage or into
// the request's context JSON, both of which outlive every evaluation that
// reads them. Sets and records are shared immutable nodes, so copying a
// value never copies its elements. Values are immutable once built and may
// be read from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::cedar {

enum class Kind : std::uint8_t {
  Bool,
  Long,
  String,
  Entity,
  Set,
  Record,
  Ipaddr,
  Decimal,
  Datetime,
  Duration,
};

// An address with its prefix length, as written (the host bits are kept:
// equality compares the written address, ranges use the masked network).
struct IpNet {
  bool v6 = false;
  std::uint8_t prefix = 0;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  friend bool operator==(const IpNet&, const IpNet&) = default;
};

class Value;
using SetElements = std::vector<Value>;                                // duplicates removed
using RecordFields = std::vector<std::pair<std::string_view, Value>>;  // sorted by name

class Value {
 public:
  Value() = default;

  static Value boolean(bool b) { return scalar(Kind::Bool, b ? 1 : 0); }
  static Value long_value(std::int64_t n) { return scalar(Kind::Long, n); }
  static Value decimal(std::int64_t scaled) { return scalar(Kind::Decimal, scaled); }
  static Value datetime(std::int64_t millis) { return scalar(Kind::Datetime, millis); }
  static Value duration(std::int64_t millis) { return scalar(Kind::Duration, millis); }
  static Value string(std::string_view s) {
    Value v(Kind::String);
    v.payload_.names = {s, {}};
    return v;
  }
  static Value entity(std::string_view type, std::string_view id) {
    Value v(Kind::Entity);
    v.payload_.names = {id, type};
    return v;
  }
  static Value ipaddr(const IpNet& net) {
    Value v(Kind::Ipaddr);
    v.payload_.ip = net;
    return v;
  }
  // Sorts and removes duplicates.
  static Value set(SetElements elements);
  // `fields` must be sorted by name with each name once.
  static Value record(RecordFields fields);

  Kind kind() const { return kind_; }
  bool as_bool() const { return payload_.number != 0; }
  std::int64_t as_long() const { return payload_.number; }  // also decimal, datetime, duration
  std::string_view as_string() const { return payload_.names.text; }
  std::string_view entity_type() const { return payload_.names.type; }
  std::string_view entity_id() const { return payload_.names.text; }
  const IpNet& as_ip() const { return payload_.ip; }
  const SetElements& as_set() const { return *static_cast<const SetElements*>(aggregate_.get()); }
  const RecordFields& as_record() const {
    return *static_cast<const RecordFields*>(aggregate_.get());
  }

  // The field of a record, or null.
  const Value* field(std::string_view name) const;
  bool set_contains(const Value& element) const;

  friend bool operator==(const Value& a, const Value& b);
  friend int compare_values(const Value& a, const Value& b);

 private:
  explicit Value(Kind kind) : kind_(kind) {}
  static Value scalar(Kind kind, std::int64_t n) {
    Value v(kind);
    v.payload_.number = n;
    return v;
  }

  struct Names {
    std::string_view text;  // string, or entity id
    std::string_view type;  // entity type, written as A::B
  };
  union Payload {
    std::int64_t number;
    Names names;
    IpNet ip;
  };

  Kind kind_ = Kind::Bool;
  Payload payload_{.number = 0};
  std::shared_ptr<const void> aggregate_;  // SetElements or RecordFields
};

// A total order used to keep set elements sorted; consistent with ==.
int compare_values(const Value& a, const Value& b);

// The type name that error messages use ("long", "set", "ipaddr", ...).
std::string_view kind_name(Kind kind);

}  // namespace tessaline::cedar
