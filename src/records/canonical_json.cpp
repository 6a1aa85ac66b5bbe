#include "src/records/canonical_json.h"

#include <algorithm>
#include <vector>

#include "common/canonical_text.h"
#include "common/utf8.h"

namespace tessaline::terminal_identity {

namespace {

constexpr std::uint32_t kMaxDepth = 32;
constexpr std::size_t kMaxKeyLength = 128;
// Objects of up to this many members are sorted in the writer's own frame
// (34 frames at most deep).
constexpr std::size_t kStackMembers = 16;

constexpr const char* kDepthExceeded = "Canonical depth exceeded.";
constexpr const char* kUnsafeNumber = "Canonical numbers must be safe integers.";
constexpr const char* kInvalidKey = "Invalid canonical key.";
constexpr const char* kInvalidValue = "Invalid canonical value.";

using canonical_text::Member;

// Writes the whole value into one buffer, so no level builds a text of its
// own. Once the text has outgrown the bound nothing more is appended, but
// the walk goes on: a later invalid value still decides the message, as if
// the full text had been written and measured afterwards.
class Writer {
 public:
  Writer(canonical_text::TextSink& out, std::uint64_t bound) : out_(out), bound_(bound) {}

  const char* write(const Json& value, std::uint32_t depth) {
    if (depth > kMaxDepth) return kDepthExceeded;
    switch (value.type()) {
      case Json::value_t::number_unsigned:
        if (!canonical_text::is_safe_integer(value)) return kUnsafeNumber;
        if (writing())
          canonical_text::append_unsigned(out_, value.get_ref<const Json::number_unsigned_t&>());
        return done();
      case Json::value_t::number_integer:
        if (!canonical_text::is_safe_integer(value)) return kUnsafeNumber;
        if (writing())
          canonical_text::append_signed(out_, value.get_ref<const Json::number_integer_t&>());
        return done();
      case Json::value_t::number_float:
        return kUnsafeNumber;
      case Json::value_t::null:
        append("null");
        return done();
      case Json::value_t::boolean:
        append(value.get_ref<const Json::boolean_t&>() ? "true" : "false");
        return done();
      case Json::value_t::string:
        return write_string(value.get_ref<const Json::string_t&>());
      case Json::value_t::array:
        return write_array(value, depth);
      case Json::value_t::object:
        return write_object(value, depth);
      default:
        return kInvalidValue;
    }
  }

  bool overflowed() const { return overflowed_; }

 private:
  bool writing() const { return !overflowed_; }

  void append(char c) {
    if (writing()) out_.put(c);
  }
  void append(std::string_view text) {
    if (writing()) out_.put(text);
  }

  const char* done() {
    if (!overflowed_ && out_.size() > bound_) {
      overflowed_ = true;
      // The text is refused anyway; keep memory bounded for huge values.
      out_.discard();
    }
    return nullptr;
  }

  const char* write_string(std::string_view text) {
    if (writing()) {
      if (!canonical_text::append_string(out_, text)) return kInvalidValue;
      return done();
    }
    // Still validate, so that invalid UTF-8 is reported even past the bound.
    return is_valid_utf8(text) ? nullptr : kInvalidValue;
  }

  const char* write_array(const Json& value, std::uint32_t depth) {
    append('[');
    bool first = true;
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
      if (!first) append(',');
      first = false;
      if (const char* error = write(element, depth + 1)) return error;
    }
    append(']');
    return done();
  }

  const char* write_object(const Json& value, std::uint32_t depth) {
    const std::size_t count = value.get_ref<const Json::object_t&>().size();
    if (count <= kStackMembers) {
      // Most objects are small: their sorted member list lives in this frame.
      const Member* sorted[kStackMembers];
      canonical_text::sort_members(value, sorted);
      return write_members(sorted, count, depth);
    }
    // A large object's list is its own: a member list shared along the path
    // would move when a nested object grows it.
    std::vector<const Member*> sorted(count);
    canonical_text::sort_members(value, sorted.data());
    return write_members(sorted.data(), count, depth);
  }

  const char* write_members(const Member* const* sorted, std::size_t count, std::uint32_t depth) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& key = sorted[i]->first;
      if (key.empty() || key.size() > kMaxKeyLength || !canonical_text::is_key_alphabet(key))
        return kInvalidKey;
    }
    append('{');
    for (std::size_t i = 0; i < count; ++i) {
      if (writing()) {
        // `,"key":` in one piece: a key is at most 128 bytes.
        const std::string& key = sorted[i]->first;
        char* at = out_.claim(key.size() + 4);
        if (i != 0) *at++ = ',';
        *at = '"';
        canonical_text::copy_text(at + 1, key.data(), key.size());
        at[key.size() + 1] = '"';
        at[key.size() + 2] = ':';
        out_.commit(at + key.size() + 3);
      }
      if (const char* error = write(sorted[i]->second, depth + 1)) return error;
    }
    append('}');
    return done();
  }

  canonical_text::TextSink& out_;
  std::uint64_t bound_;
  bool overflowed_ = false;
};

Result<std::string> write_bounded(const Json& value, std::uint32_t depth, std::uint64_t bound) {
  std::string out;
  // Small records fit without regrowth; large ones double from here.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bound, 4096)));
  {
    canonical_text::TextSink sink(out);
    Writer writer(sink, bound);
    if (const char* error = writer.write(value, depth)) return fail(error);
    if (writer.overflowed()) return fail("Canonical value exceeds limit.");
  }
  return out;
}

}  // namespace

Result<std::string> canonical_json_write(const Json& value, std::uint32_t depth) {
  return write_bounded(value, depth, UINT64_MAX);
}

Result<std::string> canonical_json_bounded(const Json& value, std::uint64_t bound) {
  if (bound == 0 || bound > kCanonicalMaxBound) return fail("Canonical bound invalid.");
  return write_bounded(value, 0, bound);
}

}  // namespace tessaline::terminal_identity
