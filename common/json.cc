/*
 * Parses JSON text into nlohmann ordered values through a SAX handler that builds the tree itself,
 * writes values back out with its own writers, and reads typed fields out of parsed objects. parse
 * hands a CountingIterator to nlohmann's sax_parse, and that iterator advances a byte counter.
 * StrictBuilder reads the counter when it refuses a duplicate key or deep nesting; for grammar
 * errors it uses the offset that nlohmann passes to parse_error. pretty and compact both run
 * write_value and differ only in the indent they pass. The getters field, optional_field and
 * patch_field all convert through as, and the end of the file instantiates all of them for ten
 * target types.
 */
#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ravlin::json {
namespace {

// Nesting deeper than this is refused: the writers and copies of a value recurse per level.
constexpr std::size_t kMaxDepth = 256;

// Counts the bytes the lexer has consumed, so that errors found by the SAX handler (duplicate keys,
// nesting) can report a position; the lexer never reads ahead of the token it returns.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Forward iterators must be default constructible; parse itself always supplies a position.
    CountingIterator() = default;
    // `consumed` may be null: parse passes null for the end iterator, which is only compared and
    // never advanced.
    CountingIterator(const char* p, std::size_t* consumed) : m_p(p), m_consumed(consumed) {}

    reference operator*() const { return *m_p; }
    // Every advance, including the post-increment below, bumps the shared counter, so after the
    // lexer has read three bytes *consumed is 3.
    CountingIterator& operator++() {
        ++m_p;
        if (m_consumed != nullptr) ++*m_consumed;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Equality looks only at the position, so an iterator with a counter equals the counter-less
    // end iterator at the same byte.
    bool operator==(const CountingIterator& other) const { return m_p == other.m_p; }

  private:
    const char* m_p = nullptr;
    std::size_t* m_consumed = nullptr;
};

// "line L column C" of the byte at `offset` (1-based), computed without quoting the text.
std::string position(std::string_view text, std::size_t offset) {
    // Clamping keeps an offset past the end from reading out of bounds; such an offset is reported
    // just after the last byte.
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

// Builds the value like nlohmann's DOM parser, but refuses duplicate keys and deep nesting, and
// words its errors itself (nlohmann's messages quote the last token read).
class StrictBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    // `consumed` points at the counter that the begin iterator advances; the builder only reads
    // it, in fail.
    StrictBuilder(std::string_view text, const std::size_t* consumed)
        : m_text(text), m_consumed(consumed) {}

    // Scalars go through put, which writes into whatever slot the innermost open container offers,
    // or into the root when none is open.
    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
    // The lexer's source text of the number is ignored; only the parsed double is kept.
    bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
    // sax_parse passes the decoded string by mutable reference, so it is moved into the value
    // instead of being copied.
    bool string(string_t& v) { return put(Value(std::move(v))); }
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    // Returning false from any handler stops sax_parse, which then returns false to parse. Each
    // open object gets its own key set, so m_keys.back() always belongs to the innermost open
    // object.
    bool start_object(std::size_t) {
        if (!open(Value::object())) return false;
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t& k) {
        auto& keys = m_keys.back();
        // The lexer has already unescaped the key, so two spellings of the same text count as
        // duplicates.
        if (!keys.insert(k).second) return fail("duplicate key");
        auto& object = m_stack.back()->get_ref<Value::object_t&>();
        // Appended directly: ordered_json's operator[] searches linearly, which would make a large
        // object quadratic; the key set above already guarantees uniqueness.
        object.emplace_back(std::move(k), nullptr);
        // m_pending holds this member's value slot until the next scalar or container fills it.
        // The object receives no other entry before that value arrives, so the pointer stays
        // valid.
        m_pending = &object.back().second;
        return true;
    }
    // The key set is dropped before the stack pops, which keeps the two stacks in step.
    bool end_object() {
        m_keys.pop_back();
        return close();
    }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }

    // nlohmann calls this on a lexing or grammar error. The message and exception it passes are
    // ignored, so the input text is never quoted.
    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception&) {
        // `offset` counts the characters read, so the offending one is at offset - 1.
        std::size_t at = offset == 0 ? 0 : offset - 1;
        // m_done with an empty stack means a complete top-level value was already built, so
        // whatever the lexer rejects now lies after it. For example, in "1 x" put set m_done on
        // the 1, and the error reads as trailing characters.
        if (m_done && m_stack.empty()) {
            m_error = "trailing characters after the value at " + position(m_text, at);
        } else if (offset >= m_text.size() + 1 || at >= m_text.size()) {
            m_error = "unexpected end of input at " + position(m_text, at);
        } else {
            m_error = "syntax error at " + position(m_text, at);
        }
        return false;
    }

    // Moves the root out, so it is meant for a single call after sax_parse succeeded.
    Value take() { return std::move(m_root); }
    [[nodiscard]] const std::string& error() const { return m_error; }

  private:
    // Uses the same minus-one as parse_error on the bytes consumed so far. It stores the worded
    // message in m_error and returns false so the parse stops.
    bool fail(std::string_view what) {
        std::size_t at = *m_consumed == 0 ? 0 : *m_consumed - 1;
        m_error = fmt::format("{} at {}", what, position(m_text, at));
        return false;
    }

    // Decides where the next value goes: the root when no container is open, the pending member of
    // an open object, or a new null element appended to an open array.
    Value* slot() {
        if (m_stack.empty()) return &m_root;
        Value* top = m_stack.back();
        if (top->is_object()) return m_pending;
        auto& array = top->get_ref<Value::array_t&>();
        array.emplace_back();
        return &array.back();
    }

    // Placing a scalar with no container open completes the whole document; for example, parsing
    // "12345" ends here with m_done set.
    bool put(Value&& v) {
        *slot() = std::move(v);
        if (m_stack.empty()) m_done = true;
        return true;
    }

    // Closing the outermost container marks the document complete, which parse_error uses to tell
    // trailing characters from other errors.
    bool close() {
        m_stack.pop_back();
        if (m_stack.empty()) m_done = true;
        return true;
    }

    // The depth check runs before anything is placed, so with 256 containers open the 257th is
    // refused and the tree is left as it was.
    bool open(Value&& container) {
        if (m_stack.size() >= kMaxDepth) return fail("nesting too deep");
        Value* target = slot();
        *target = std::move(container);
        // m_stack holds pointers into the tree itself: the root, an object member or an array
        // element. A parent vector only grows again after this container closes, so the pointer
        // stays valid while it is on the stack.
        m_stack.push_back(target);
        return true;
    }

    std::string_view m_text;
    const std::size_t* m_consumed;
    // Stays null until the first value or container is placed.
    Value m_root;
    std::vector<Value*> m_stack;
    // Kept apart from m_stack because arrays push no key set.
    std::vector<std::unordered_set<std::string>> m_keys;
    Value* m_pending = nullptr;
    // Set once a top-level value is complete, and never cleared.
    bool m_done = false;
    std::string m_error;
};

// The writer is ours rather than nlohmann's dump(): its float text (Grisu2) round-trips but is not
// always the shortest, and floats must be written at exactly their shortest text.
void write_number(std::string& out, double v) {
    // Non-finite doubles have no JSON text, so they are written as null, matching f32 and f64.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buffer[64];
    // std::to_chars with no format argument gives the shortest text that reads back to the same
    // double.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v);
    std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
    // Example: 2.0 comes back from to_chars as "2", which the check below turns into "2.0"; 1e300
    // comes back as "1e+300" and is left as it is.
    out += text;
    // A float always shows a fraction or an exponent, so it reads back as a float.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // cont also checks the bounds, so a sequence cut off by the end of the string gives 0 instead
    // of reading past it.
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    // Leads 0xC0, 0xC1 and 0xF5 and above fall through to 0, because they can only start overlong
    // or out-of-range sequences.
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    // A continuation byte in lead position (0x80 to 0xBF) lands here too.
    return 0;
}

// Invalid UTF-8 (possible in values built from outside text) is written as U+FFFD per bad byte.
void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    while (!s.empty()) {
        auto c = static_cast<unsigned char>(s.front());
        // Each step consumes one whole valid sequence or, when the sequence is invalid, exactly
        // one byte. So a lone 0xC3 followed by 'A' becomes one replacement, and 'A' is then kept.
        std::size_t n = utf8_sequence(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
            continue;
        }
        if (n > 1) {
            out.append(s.data(), n);
        } else {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        out += fmt::format("\\u{:04x}", c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
        }
        s.remove_prefix(n);
    }
    out.push_back('"');
}

// indent < 0: compact.
void write_value(std::string& out, const Value& v, int indent, int depth) {
    // Each level is indented by `indent` spaces, so with indent 2 a member at depth 1 starts a new
    // line after two spaces. In compact mode nothing is written here at all.
    auto newline = [&](int level) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    };
    switch (v.type()) {
        case Value::value_t::object: {
            const auto& object = v.get_ref<const Value::object_t&>();
            // Empty containers stay on one line even in pretty output: {} rather than a brace on
            // each of two lines.
            if (object.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            // Members are written in the object's own order, which for ordered_json is insertion
            // order; callers that want byte order pass the value through sorted first.
            for (const auto& [key, child] : object) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write_string(out, key);
                // Pretty output puts a space after the colon; compact output writes none.
                out += indent < 0 ? ":" : ": ";
                write_value(out, child, indent, depth + 1);
            }
            // The closing brace goes on its own line at the parent's depth.
            newline(depth);
            out.push_back('}');
            return;
        }
        case Value::value_t::array: {
            const auto& array = v.get_ref<const Value::array_t&>();
            if (array.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& child : array) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write_value(out, child, indent, depth + 1);
            }
            newline(depth);
            out.push_back(']');
            return;
        }
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Value::value_t::number_integer:
            // std::to_string is exact for every 64-bit value, so both -9223372036854775808 and,
            // below, 18446744073709551615 come out digit for digit.
            out += std::to_string(v.get<int64_t>());
            return;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return;
        case Value::value_t::number_float:
            write_number(out, v.get<double>());
            return;
        case Value::value_t::null:
        // These kinds have no JSON text of their own, so they are written as null, like null
        // itself.
        case Value::value_t::binary:
        case Value::value_t::discarded:
            out += "null";
            return;
    }
}

// Names the target type in range errors. Only the integer types reach it, through as_integer; any
// other type falls back to "number".
template <typename T>
constexpr std::string_view type_name() {
    if constexpr (std::is_same_v<T, int64_t>) return "i64";
    if constexpr (std::is_same_v<T, int32_t>) return "i32";
    if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    return "number";
}

// Gives all type mismatches the same wording; for example, `what` "port" with "a string" expected
// gives "invalid type for `port`: expected a string".
Error type_error(std::string_view what, std::string_view expected) {
    return Error{fmt::format("invalid type for `{}`: expected {}", what, expected)};
}

template <typename T>
std::expected<T, Error> as_integer(const Value& value, std::string_view what) {
    // Floats are refused even when they are whole, so 3.0 in the text is not taken as 3; the lexer
    // keeps 3 and 3.0 apart as integer and float.
    if (value.is_number_float()) {
        return std::unexpected(type_error(what, "an integer, found a fraction"));
    }
    // nlohmann's parser stores non-negative integers as unsigned, so only the upper bound needs
    // checking here; for example, 300 for uint8_t exceeds 255 and is refused.
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return std::unexpected(
                Error{fmt::format("`{}` is out of range for {}", what, type_name<T>())});
        }
        return static_cast<T>(v);
    }
    // Negative values arrive as signed. std::in_range checks both bounds, so -1 for uint32_t is
    // refused and -5 for int32_t passes.
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (!std::in_range<T>(v)) {
            return std::unexpected(
                Error{fmt::format("`{}` is out of range for {}", what, type_name<T>())});
        }
        return static_cast<T>(v);
    }
    // Strings, booleans, null and containers end here.
    return std::unexpected(type_error(what, "an integer"));
}

}  // namespace

// Returns either the built value or one Error. The handlers below catch the exceptions, so none
// leave this function.
std::expected<Value, Error> parse(std::string_view text) {
    // nlohmann's lexer takes a NUL byte for the end of the input and would accept what follows it;
    // a raw NUL is never valid JSON (not even inside a string).
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(Error{"syntax error at " + position(text, nul)});
    }
    try {
        // The begin iterator advances this counter and the builder reads it when it fails, so both
        // must refer to the same variable.
        std::size_t consumed = 0;
        StrictBuilder builder(text, &consumed);
        CountingIterator first(text.data(), &consumed);
        // The end iterator carries no counter, because only its position matters, for the equality
        // test.
        CountingIterator last(text.data() + text.size(), nullptr);
        // The last two arguments select strict mode, where anything but whitespace after the value
        // fails, and ask for comments not to be skipped.
        bool ok = Value::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json,
                                   true, false);
        if (!ok) {
            // If the builder recorded nothing, the generic message is used.
            std::string message =
                builder.error().empty() ? std::string("invalid JSON") : builder.error();
            return std::unexpected(Error{std::move(message)});
        }
        return builder.take();
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error{"out of memory while parsing JSON"});
    } catch (...) {
        return std::unexpected(Error{"invalid JSON"});
    }
}

namespace {

// These are exactly JSON's four whitespace bytes, the set the grammar allows between tokens.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// The end of the string token that starts at `at` (its opening quotation mark).
std::size_t string_end(std::string_view text, std::size_t at) {
    // A backslash skips the byte after it, so an escaped quote never ends the token; an
    // unterminated string ends at the end of the text.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return text.size();
}

// The end of the (valid) value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
    // The scan checks no grammar and relies on the text having passed parse; it only counts
    // brackets.
    if (at >= text.size()) return at;
    if (text[at] == '"') return string_end(text, at);
    if (text[at] == '{' || text[at] == '[') {
        // Braces and brackets share one depth counter, and strings are jumped over whole, so a
        // bracket inside a string is never counted. Example: in [1,{"x":"]"}] the depth goes 1, 2,
        // back to 1 at the brace and to 0 at the final ], and the value ends after that ].
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = string_end(text, at);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return at + 1;
            ++at;
        }
        return at;
    }
    // Numbers and the literals true, false and null end at the first blank, comma or closing
    // bracket, or at the end of the text; for example, the 12 in {"a":12} ends before the brace.
    while (at < text.size() && !is_blank(text[at]) && text[at] != ',' && text[at] != '}' &&
           text[at] != ']') {
        ++at;
    }
    return at;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
    // parse skips a UTF-8 byte order mark at the very start; so does this reader.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Walks only the top-level members, without building a tree, so keys of nested objects are
    // never matched.
    std::size_t at =
        skip_blanks(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    at = skip_blanks(text, at + 1);
    // An empty object never enters the loop, and after the last member the comma check below
    // returns nullopt.
    while (at < text.size() && text[at] == '"') {
        const std::size_t key_end = string_end(text, at);
        const std::string_view raw_key = text.substr(at, key_end - at);
        // A key written with escapes is decoded; most are not.
        bool same = false;
        if (raw_key.find('\\') == std::string_view::npos) {
            // A key without escapes is compared on the bytes between its quotation marks.
            same = raw_key.substr(1, raw_key.size() - 2) == key;
        } else if (auto decoded = parse(raw_key); decoded && decoded->is_string()) {
            same = decoded->get_ref<const std::string&>() == key;
        }
        at = skip_blanks(text, key_end);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        const std::size_t start = skip_blanks(text, at + 1);
        const std::size_t end = value_end(text, start);
        // The first match is returned; parse refuses duplicate keys, so there is at most one.
        if (same) return text.substr(start, end - start);
        at = skip_blanks(text, end);
        if (at >= text.size() || text[at] != ',') return std::nullopt;
        at = skip_blanks(text, at + 1);
    }
    return std::nullopt;
}

std::string pretty(const Value& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

std::string compact(const Value& value) {
    std::string out;
    // An indent of -1 selects write_value's compact path: no newlines and no space after colons.
    write_value(out, value, -1, 0);
    return out;
}

Value f32(float value) {
    if (!std::isfinite(value)) return Value(nullptr);
    // Stored as the double nearest to the float's shortest text: the writer's shortest double text
    // of it is then exactly that text, and it converts back to the same float.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    // If the conversion fails, the float's exact double value is stored instead.
    if (ec != std::errc()) return Value(static_cast<double>(value));
    double widened = 0;
    // Reads the float's shortest text back as a double; for example, 0.1f prints as "0.1", so the
    // stored double is 0.1 and not the float's exact binary value.
    auto parsed = std::from_chars(buffer, end, widened);
    if (parsed.ec != std::errc()) return Value(static_cast<double>(value));
    return Value(widened);
}

Value f64(double value) {
    // Finite doubles are stored unchanged, because the writer already prints them at their
    // shortest text.
    if (!std::isfinite(value)) return Value(nullptr);
    return Value(value);
}

// Objects are rebuilt in sorted key order with each child sorted recursively; arrays keep their
// element order with sorted elements; scalars are copied.
Value sorted(const Value& value) {
    if (value.is_object()) {
        // The sort works on pointers to the entries, so whole subtrees are not moved around while
        // it runs.
        std::vector<const std::pair<const std::string, Value>*> entries;
        const auto& object = value.get_ref<const Value::object_t&>();
        entries.reserve(object.size());
        for (const auto& entry : object) entries.push_back(&entry);
        // std::string compares through char_traits<char>, i.e. as unsigned bytes.
        std::ranges::sort(entries, [](auto* a, auto* b) { return a->first < b->first; });
        // Byte order puts "Z" before "a", and "a" before "ab".
        Value out = Value::object();
        auto& target = out.get_ref<Value::object_t&>();
        for (const auto* entry : entries) target.emplace_back(entry->first, sorted(entry->second));
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& element : value) out.push_back(sorted(element));
        return out;
    }
    return value;
}

template <typename T>
std::expected<T, Error> as(const Value& value, std::string_view what) {
    // The branch for each target type is chosen at compile time; the static_assert at the end
    // rejects any other type when it is instantiated.
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return std::unexpected(type_error(what, "a boolean"));
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return std::unexpected(type_error(what, "a string"));
        // The string is copied out, so the result does not refer to the value.
        return value.get_ref<const std::string&>();
    } else if constexpr (std::is_integral_v<T>) {
        return as_integer<T>(value, what);
    } else if constexpr (std::is_same_v<T, double>) {
        // Integers are accepted and converted; for example, 18446744073709551615 becomes 2^64 as a
        // double.
        if (!value.is_number()) return std::unexpected(type_error(what, "a number"));
        return value.get<double>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!value.is_number()) return std::unexpected(type_error(what, "a number"));
        // Integers convert straight to float, rounding to the nearest float where needed.
        if (value.is_number_unsigned()) return static_cast<float>(value.get<uint64_t>());
        if (value.is_number_integer()) return static_cast<float>(value.get<int64_t>());
        double v = value.get<double>();
        // A NaN or infinity held by a built value is passed through as a float.
        if (!std::isfinite(v)) return static_cast<float>(v);
        // The double holds the text's nearest double; narrowing it again would round twice (and
        // miss the float the text names, e.g. for 7.038531e-26). The double's shortest text is the
        // original text for anything written at float precision, so it is read as a float instead.
        char buffer[64];
        // Example: a double of 0.1 prints as "0.1", which from_chars reads straight into the float
        // 0.1f.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v);
        float f = 0;
        auto read = std::from_chars(buffer, end, f);
        // If either conversion cannot run, the double is narrowed directly instead.
        if (ec != std::errc() || read.ec == std::errc::invalid_argument) {
            return static_cast<float>(v);
        }
        // from_chars reports out of range for both overflow and underflow, so the double's
        // magnitude compared with float's max decides which one happened.
        if (read.ec == std::errc::result_out_of_range) {
            if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
                return std::unexpected(Error{fmt::format("`{}` is out of range for f32", what)});
            }
            return static_cast<float>(v);  // underflow towards zero
        }
        // An infinite result is refused as out of range as well.
        if (std::isinf(f)) {
            return std::unexpected(Error{fmt::format("`{}` is out of range for f32", what)});
        }
        return f;
    } else {
        static_assert(sizeof(T) == 0, "unsupported JSON target type");
    }
}

std::expected<void, Error> expect_object(const Value& value, std::string_view what) {
    if (!value.is_object()) return std::unexpected(type_error(what, "an object"));
    return {};
}

namespace {
// A linear search in insertion order that returns the first match; callers check beforehand that
// `object` is an object.
const Value* find(const Value& object, std::string_view key) {
    const auto& entries = object.get_ref<const Value::object_t&>();
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}
}  // namespace

template <typename T>
std::expected<T, Error> field(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return std::unexpected(
            Error{fmt::format("invalid type: expected an object with the field `{}`", key)});
    }
    // The key also serves as `what`, so errors read "missing field `email`" or "invalid type for
    // `email`: ...".
    const Value* v = find(object, key);
    if (v == nullptr) return std::unexpected(Error{fmt::format("missing field `{}`", key)});
    return as<T>(*v, key);
}

template <typename T>
std::expected<std::optional<T>, Error> optional_field(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return std::unexpected(
            Error{fmt::format("invalid type: expected an object with the field `{}`", key)});
    }
    const Value* v = find(object, key);
    // Null counts as absent here, so an explicit null never reaches as<T> and never causes a type
    // error.
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto got = as<T>(*v, key);
    // The error is moved into the outer expected, whose value type differs from that of `got`.
    if (!got) return std::unexpected(std::move(got.error()));
    return std::optional<T>(std::move(*got));
}

template <typename T>
std::expected<Patch<T>, Error> patch_field(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return std::unexpected(
            Error{fmt::format("invalid type: expected an object with the field `{}`", key)});
    }
    const Value* v = find(object, key);
    // There are three outcomes: absent gives present false; null gives present with no value;
    // anything else is converted and stored, or its error is returned. For example, {"name":null}
    // gives {true, nullopt}.
    if (v == nullptr) return Patch<T>{};
    if (v->is_null()) return Patch<T>{true, std::nullopt};
    auto got = as<T>(*v, key);
    if (!got) return std::unexpected(std::move(got.error()));
    return Patch<T>{true, std::move(*got)};
}

// Explicit instantiations let other files link against these templates, which are defined only
// here; each listed T gets as, field, optional_field and patch_field.
#define RAVLIN_JSON_INSTANTIATE(T)                                                       \
    template std::expected<T, Error> as<T>(const Value&, std::string_view);              \
    template std::expected<T, Error> field<T>(const Value&, std::string_view);           \
    template std::expected<std::optional<T>, Error> optional_field<T>(const Value&,      \
                                                                      std::string_view); \
    template std::expected<Patch<T>, Error> patch_field<T>(const Value&, std::string_view);

// This list sets which T the getters can be used with; a new target type needs both a branch in as
// and a line here.
RAVLIN_JSON_INSTANTIATE(bool)
RAVLIN_JSON_INSTANTIATE(std::string)
RAVLIN_JSON_INSTANTIATE(int64_t)
RAVLIN_JSON_INSTANTIATE(int32_t)
RAVLIN_JSON_INSTANTIATE(uint64_t)
RAVLIN_JSON_INSTANTIATE(uint32_t)
RAVLIN_JSON_INSTANTIATE(uint16_t)
RAVLIN_JSON_INSTANTIATE(uint8_t)
RAVLIN_JSON_INSTANTIATE(double)
RAVLIN_JSON_INSTANTIATE(float)

#undef RAVLIN_JSON_INSTANTIATE

}  // namespace ravlin::json
