// Strict JSON over nlohmann-json.
//
// Reading: `parse` refuses duplicate keys, anything but whitespace after the value, NUL bytes and
// nesting deeper than 256; its errors never quote the input (it may hold a token), they give
// "line L column C". The typed getters tell integers from fractions and
// check ranges; readers skip keys they do not know.
// Writing: build a `Value` (insertion order is the written key order), then `pretty` (two-space
// indent, no trailing newline) or `compact`. Floats go in through `f32`/`f64`, which write the
// shortest text that reads back to the same value at that width, and null when not finite.
// Free-form values that must keep keys in byte order go through `sorted`. Strings holding invalid
// UTF-8 are written with U+FFFD in place of each bad byte. All functions are thread-safe on
// distinct values.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ravlin::json {

using Value = nlohmann::ordered_json;

struct Error {
    std::string message;  // e.g. "duplicate key at line 1 column 14", "missing field `email`"
};

// Parses one JSON text strictly.
std::expected<Value, Error> parse(std::string_view text);

// The value of `key` in the top-level object of `text`, exactly as written there (no blanks
// around it); nullopt when the key is absent. `text` must be a JSON object that parse accepted.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

std::string pretty(const Value& value);
std::string compact(const Value& value);

// Float values for writing: shortest round-trip text at 32/64-bit width; non-finite gives null.
Value f32(float value);
Value f64(double value);

// A copy whose objects (at every depth) list their keys in ascending byte order.
Value sorted(const Value& value);

// Typed access. `T` is one of: bool, std::string, int64_t, int32_t, uint64_t, uint32_t, uint16_t,
// uint8_t, double, float. Integer targets refuse fractions and out-of-range values; float targets
// take integers and fractions (float: finite values beyond its range are refused). `what` names
// the field in error messages.
template <typename T>
std::expected<T, Error> as(const Value& value, std::string_view what);

// `object` must be an object. Missing key: error. Null is refused unless T accepts it via
// optional_field.
template <typename T>
std::expected<T, Error> field(const Value& object, std::string_view key);

// Missing key or null: nullopt.
template <typename T>
std::expected<std::optional<T>, Error> optional_field(const Value& object, std::string_view key);

// Missing key: nullopt (absent); null: a present-but-null marker. For "absent changes nothing,
// null clears" partial updates.
template <typename T>
struct Patch {
    bool present = false;    // key given
    std::optional<T> value;  // nullopt with present = the key was null
};
template <typename T>
std::expected<Patch<T>, Error> patch_field(const Value& object, std::string_view key);

// Fails unless `value` is an object (what: the name for the error message).
std::expected<void, Error> expect_object(const Value& value, std::string_view what);

// Reads the keys of one object into fields and keeps the first error: once a read failed, the
// later ones change nothing. `object` must be an object and outlive the reader.
class FieldReader {
  public:
    explicit FieldReader(const Value& object) : m_object(object) {}

    // Missing key or null: an error.
    template <typename T>
    void required(std::string_view key, T& out) {
        if (!m_error) take(field<T>(m_object, key), out);
    }
    // Missing key or null: nullopt.
    template <typename T>
    void optional(std::string_view key, std::optional<T>& out) {
        if (!m_error) take(optional_field<T>(m_object, key), out);
    }
    // Missing key or null: `out` keeps its value.
    template <typename T>
    void defaulted(std::string_view key, T& out) {
        std::optional<T> value;
        optional(key, value);
        if (value) out = std::move(*value);
    }
    // A value read by a rule of the caller's: stored in `out`, or its error kept if the first.
    template <typename T, typename U>
    void take(std::expected<U, Error>&& got, T& out) {
        if (m_error) return;
        if (!got) {
            m_error = std::move(got.error());
            return;
        }
        out = std::move(*got);
    }

    [[nodiscard]] const Value& object() const { return m_object; }
    [[nodiscard]] const std::optional<Error>& error() const { return m_error; }

  private:
    const Value& m_object;
    std::optional<Error> m_error;
};

}  // namespace ravlin::json
