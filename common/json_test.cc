/*
 * Tests the ravlin::json parser, member lookup, typed getters and writers through a set of case
 * tables. parse() returns either a value or an error whose message the tests inspect.
 * member_text() reads a member's raw text straight from the source string. The getters as, field,
 * optional_field and patch_field convert parsed values into C++ types. compact, pretty and sorted
 * write values back out, and f32/f64 build float values whose written text must read back to the
 * same bits.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace ravlin::json {
namespace {

// One row of the strictness table: name labels the failure trace, and accepted is the outcome
// parse() must give. text is a std::string so that rows can hold embedded NUL bytes.
struct ParseCase {
    const char* name;
    std::string text;
    bool accepted;
};

// Duplicate keys are refused at any depth, and also when one spelling is an escape of the other.
// The same key in sibling objects is fine. Nesting of 256 brackets parses and 257 does not. A
// 200000-bracket unclosed input must come back as a refusal.
TEST(JsonParse, StrictnessTable) {
    // The NUL rows use the pointer-and-length string constructor: a plain literal would end at the
    // first NUL and test a different input.
    const ParseCase cases[] = {
        ParseCase{"Object", R"({"a":1,"b":[true,null,"x"]})", true},
        ParseCase{"SameKeyInDifferentObjects", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", true},
        ParseCase{"DuplicateTopLevel", R"({"a":1,"a":1})", false},
        ParseCase{"DuplicateNested", R"({"a":{"b":1,"c":2,"b":3}})", false},
        ParseCase{"DuplicateInArrayElement", R"([{"x":1},{"y":1,"y":2}])", false},
        ParseCase{"DuplicateDeep", R"({"a":[[{"b":{"c":{"d":1,"d":null}}}]]})", false},
        ParseCase{"DuplicateAfterEscape", R"({"a":1,"\u0061":2})", false},
        ParseCase{"TrailingWhitespace", "{\"a\":1} \n\t\r ", true},
        ParseCase{"LeadingWhitespace", " \n[1]", true},
        ParseCase{"TrailingGarbage", R"({"a":1} x)", false},
        ParseCase{"TrailingSecondValue", "1 2", false},
        ParseCase{"TrailingBracket", "[1]]", false},
        ParseCase{"TrailingNul", std::string("{}\0", 3), false},
        ParseCase{"GarbageAfterNul", std::string("{}\0{\"x\"", 7), false},
        ParseCase{"NulInString", std::string("[\"a\0\"]", 6), false},
        ParseCase{"TrailingComment", "{} // note", false},
        ParseCase{"LeadingComment", "/* c */ {}", false},
        ParseCase{"TrailingCommaArray", "[1,]", false},
        ParseCase{"TrailingCommaObject", R"({"a":1,})", false},
        ParseCase{"SingleQuotes", "{'a':1}", false},
        ParseCase{"UnquotedKey", "{a:1}", false},
        ParseCase{"NaNLiteral", "NaN", false},
        ParseCase{"InfinityLiteral", "[Infinity]", false},
        ParseCase{"NumberOverflow", "1e400", false},
        ParseCase{"LeadingZero", "01", false},
        ParseCase{"PlusSign", "+1", false},
        ParseCase{"BareFraction", ".5", false},
        ParseCase{"InvalidUtf8InString", "\"\xff\"", false},
        ParseCase{"LoneSurrogate", R"("\ud800")", false},
        ParseCase{"ControlCharInString", "\"a\x01\"", false},
        ParseCase{"Empty", "", false},
        ParseCase{"OnlyWhitespace", "  \n", false},
        ParseCase{"Unterminated", R"({"a":)", false},
        ParseCase{"ScalarTopLevel", "\"text\"", true},
        ParseCase{"NestingAtLimit", std::string(256, '[') + std::string(256, ']'), true},
        ParseCase{"NestingBeyondLimit", std::string(257, '[') + std::string(257, ']'), false},
        ParseCase{"DeepUnclosedNesting", std::string(200000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.text);
        // On a mismatch the stream shows what parse produced, either the accepted value re-written
        // or the refusal message, so the failing row can be diagnosed.
        EXPECT_EQ(parsed.has_value(), c.accepted)
            << (parsed ? compact(*parsed) : parsed.error().message);
        // Every refusal must carry a non-empty message, not just a failed result.
        if (!parsed) {
            EXPECT_FALSE(parsed.error().message.empty());
        }
    }
}

TEST(JsonMemberText, GivesTheValueAsWritten) {
    struct Case {
        std::string text;
        const char* key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"id":123456789012345678901234567890,"cmd":"x"})", "id",
         "123456789012345678901234567890"},
        {R"({"cmd":"x","id":1.50})", "id", "1.50"},
        {R"({"id":-0})", "id", "-0"},
        {R"( { "cmd" : "a,}]" , "id" : "\u00e9\"}" } )", "id", R"("\u00e9\"}")"},
        {R"({"args":{"id":1,"x":[{"id":2}]},"id":[1, {"a":"]"}]})", "id", R"([1, {"a":"]"}])"},
        {R"({"\u0069d":7})", "id", "7"},
        {R"({"idx":1,"i":2})", "id", std::nullopt},
        {R"({"args":{"id":1}})", "id", std::nullopt},
        {R"({})", "id", std::nullopt},
        {R"({"id":null})", "id", "null"},
        {R"({"id":true})", "id", "true"},
        {R"([{"id":1}])", "id", std::nullopt},
        {"\xEF\xBB\xBF{\"id\":5,\"cmd\":\"get_settings\"}", "id", "5"},
        {"\xEF\xBB\xBF {\"cmd\":\"x\", \"id\":\"b\"}", "id", R"("b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every fixture must first be valid JSON, so member_text is only checked against input the
        // parser accepts.
        ASSERT_TRUE(parse(c.text));
        const auto text = member_text(c.text, c.key);
        // Converts whatever member_text yields into an optional std::string so that a found value
        // and an absent one compare against the same column.
        EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.expected);
    }
}

// Error messages must give a line position yet contain no part of the input. Each input below
// embeds a marker string in a different place, and the message is searched for two pieces of it.
TEST(JsonParse, ErrorsNameThePositionButNeverQuoteTheInput) {
    const std::string secret = "tok_SECRET_9f8e7d";
    // The inputs cover a duplicate key, trailing text, a bare word inside an array, an
    // unterminated string, a control character, a whole-input bare word and a bare word in value
    // position.
    const std::string inputs[] = {
        "{\"" + secret + "\":1,\"" + secret + "\":2}",
        R"({"access_token":")" + secret + "\"} " + secret,
        "[" + secret + "]",
        R"({"a":")" + secret,
        "\"" + secret + "\x01\"",
        secret,
        "{\"a\": " + secret + "}",
    };
    for (const auto& input : inputs) {
        auto parsed = parse(input);
        ASSERT_FALSE(parsed) << "accepted an invalid input";
        EXPECT_EQ(parsed.error().message.find("SECRET"), std::string::npos)
            << parsed.error().message;
        EXPECT_EQ(parsed.error().message.find("tok_"), std::string::npos) << parsed.error().message;
        EXPECT_NE(parsed.error().message.find("line "), std::string::npos)
            << parsed.error().message;
    }
    EXPECT_EQ(parse("{\"a\":1,\n \"a\":2}").error().message, "duplicate key at line 2 column 4");
    EXPECT_EQ(parse("{} x").error().message,
              "trailing characters after the value at line 1 column 4");
}

// Typed getters: integers are told from fractions and range-checked per width.
template <typename T>
bool accepts(const std::string& text) {
    // The parsed document is the bare number, so as<T> converts the value itself; "n" is only the
    // name it reports with. A fixture that fails to parse records a failure and counts as not
    // accepted.
    auto value = parse(text);
    if (!value) ADD_FAILURE() << "fixture does not parse: " << text;
    return value && as<T>(*value, "n").has_value();
}

// Each width is probed at its largest value and one past it, for example 255 and 256 for u8, and
// at the negative limits for the signed widths. Written forms with a fraction or exponent are
// refused for every integer width even when the value is whole: "1.0", "1e2" and "-0.0". Strings,
// booleans and null are refused too.
TEST(JsonGetters, IntegerRangesPerWidth) {
    struct Row {
        const char* text;
        bool i64, i32, u64, u32, u16, u8;
    };
    const Row rows[] = {
        {"0", true, true, true, true, true, true},
        {"255", true, true, true, true, true, true},
        {"256", true, true, true, true, true, false},
        {"65535", true, true, true, true, true, false},
        {"65536", true, true, true, true, false, false},
        {"2147483647", true, true, true, true, false, false},
        {"2147483648", true, false, true, true, false, false},
        {"4294967295", true, false, true, true, false, false},
        {"4294967296", true, false, true, false, false, false},
        {"9223372036854775807", true, false, true, false, false, false},
        {"9223372036854775808", false, false, true, false, false, false},
        {"18446744073709551615", false, false, true, false, false, false},
        {"18446744073709551616", false, false, false, false, false, false},
        {"-1", true, true, false, false, false, false},
        {"-2147483648", true, true, false, false, false, false},
        {"-2147483649", true, false, false, false, false, false},
        {"-9223372036854775808", true, false, false, false, false, false},
        {"-9223372036854775809", false, false, false, false, false, false},
        {"1.0", false, false, false, false, false, false},
        {"1.5", false, false, false, false, false, false},
        {"1e2", false, false, false, false, false, false},
        {"-0.0", false, false, false, false, false, false},
        {"\"1\"", false, false, false, false, false, false},
        {"true", false, false, false, false, false, false},
        {"null", false, false, false, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(accepts<int64_t>(r.text), r.i64);
        EXPECT_EQ(accepts<int32_t>(r.text), r.i32);
        EXPECT_EQ(accepts<uint64_t>(r.text), r.u64);
        EXPECT_EQ(accepts<uint32_t>(r.text), r.u32);
        EXPECT_EQ(accepts<uint16_t>(r.text), r.u16);
        EXPECT_EQ(accepts<uint8_t>(r.text), r.u8);
    }
    // The extremes must convert to the exact limit, not merely be accepted.
    EXPECT_EQ(*as<uint64_t>(*parse("18446744073709551615"), "n"),
              std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(*as<int64_t>(*parse("-9223372036854775808"), "n"),
              std::numeric_limits<int64_t>::min());
    EXPECT_EQ(*as<int32_t>(*parse("-7"), "n"), -7);
}

// Floats take integers, fractions and exponents. f32 refuses values beyond its largest finite
// value (3.4028235e38 passes, 3.5e38 does not), while the tiny 1e-50 is still accepted for f32. An
// integer too large for u64 is still a valid float.
TEST(JsonGetters, FloatsTakeIntegersAndFractionsWithinTheirRange) {
    struct Row {
        const char* text;
        bool f32, f64;
    };
    const Row rows[] = {
        {"1", true, true},
        {"-3.25", true, true},
        {"1e2", true, true},
        {"3.4028235e38", true, true},
        {"3.5e38", false, true},
        {"-1e39", false, true},
        {"1e308", false, true},
        {"1e-50", true, true},
        {"18446744073709551616", true, true},
        {"\"1.0\"", false, false},
        {"null", false, false},
        {"false", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(accepts<float>(r.text), r.f32);
        EXPECT_EQ(accepts<double>(r.text), r.f64);
    }
    EXPECT_EQ(*as<double>(*parse("2"), "n"), 2.0);
}

TEST(JsonGetters, OtherTypesAndMessages) {
    // field reads a member by key and fails on a type mismatch, and on null for a string.
    auto v = *parse(R"({"s":"x","b":true,"n":1,"z":null})");
    EXPECT_EQ(*field<std::string>(v, "s"), "x");
    EXPECT_TRUE(*field<bool>(v, "b"));
    EXPECT_FALSE(field<bool>(v, "n"));
    EXPECT_FALSE(field<std::string>(v, "n"));
    EXPECT_FALSE(field<std::string>(v, "z"));
    // A missing key and an out-of-range number give the exact messages shown. field on an array
    // document fails rather than finding anything.
    EXPECT_EQ(field<std::string>(v, "email").error().message, "missing field `email`");
    EXPECT_EQ(field<uint8_t>(*parse(R"({"n":300})"), "n").error().message,
              "`n` is out of range for u8");
    EXPECT_FALSE(field<int64_t>(*parse("[1]"), "n"));
    EXPECT_FALSE(expect_object(*parse("[]"), "settings"));
    EXPECT_TRUE(expect_object(*parse("{}"), "settings"));
}

// optional_field maps both null and an absent key to nullopt but still fails on a wrong type.
// patch_field keeps the difference: an absent key gives present false, while an explicit null
// gives present true with no value.
TEST(JsonGetters, OptionalAndPatchFields) {
    auto v = *parse(R"({"present":"x","null":null,"wrong":5})");
    EXPECT_EQ(*optional_field<std::string>(v, "present"), std::optional<std::string>("x"));
    EXPECT_EQ(*optional_field<std::string>(v, "null"), std::nullopt);
    EXPECT_EQ(*optional_field<std::string>(v, "absent"), std::nullopt);
    EXPECT_FALSE(optional_field<std::string>(v, "wrong"));

    auto absent = *patch_field<std::string>(v, "absent");
    EXPECT_FALSE(absent.present);
    auto cleared = *patch_field<std::string>(v, "null");
    EXPECT_TRUE(cleared.present);
    EXPECT_EQ(cleared.value, std::nullopt);
    auto set = *patch_field<std::string>(v, "present");
    EXPECT_TRUE(set.present);
    EXPECT_EQ(set.value, std::optional<std::string>("x"));
    EXPECT_FALSE(patch_field<std::string>(v, "wrong"));
}

// Float writing: shortest text at the value's own width, read back exactly.
TEST(JsonFloats, F32WritesItsOwnShortestTextAndReadsBackExactly) {
    struct Row {
        float value;
        const char* text;
    };
    // Each row pairs an f32 with its expected text: the shortest that reads back to the same
    // float. Whole values keep ".0", large and small magnitudes use an exponent with an explicit
    // sign, and 1.17549435e-38f comes out shorter as 1.1754944e-38.
    const Row rows[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {1.1f, "1.1"},
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {0.5f, "0.5"},
        {123.456f, "123.456"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {1.17549435e-38f, "1.1754944e-38"},
        {1e-45f, "1e-45"},
        {0.70710677f, "0.70710677"},
        // Narrowing the text's double to float would round twice and give the neighbour.
        {std::bit_cast<float>(0x15ae43fdu), "7.038531e-26"},
        {std::bit_cast<float>(0x95ae43fdu), "-7.038531e-26"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string written = compact(f32(r.value));
        EXPECT_EQ(written, r.text);
        auto back = as<float>(*parse(written), "f");
        ASSERT_TRUE(back);
        // Bits are compared, not values, so -0.0 reading back as 0.0 would fail.
        EXPECT_EQ(std::bit_cast<uint32_t>(*back), std::bit_cast<uint32_t>(r.value));
    }
}

TEST(JsonFloats, F32RoundTripsAcrossTheRange) {
    // A deterministic sweep over bit patterns (every 65521st), covering subnormals to the maximum.
    for (uint64_t bits = 1; bits < 0x7f800000u; bits += 65521) {
        auto value = std::bit_cast<float>(static_cast<uint32_t>(bits));
        std::string written = compact(f32(value));
        auto back = as<float>(*parse(written), "f");
        ASSERT_TRUE(back) << written;
        ASSERT_EQ(std::bit_cast<uint32_t>(*back), static_cast<uint32_t>(bits)) << written;
        ASSERT_LE(written.size(), 15u) << written;  // never the widened double's 17 digits
    }
}

TEST(JsonFloats, F64AndNonFinite) {
    // f64 writes the shortest text at double width, which is why 0.1f widened to double shows 17
    // digits. NaN and both infinities write as null from either width.
    EXPECT_EQ(compact(f64(0.1)), "0.1");
    EXPECT_EQ(compact(f64(1.0 / 3.0)), "0.3333333333333333");
    EXPECT_EQ(compact(f64(1e300)), "1e+300");
    EXPECT_EQ(compact(f64(5e-324)), "5e-324");
    EXPECT_EQ(compact(f64(2.0)), "2.0");
    EXPECT_EQ(compact(f64(static_cast<double>(0.1f))), "0.10000000149011612");
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(compact(f64(bad)), "null");
        EXPECT_EQ(compact(f32(static_cast<float>(bad))), "null");
    }
    // Writing and re-parsing 1/3 gives back the identical double.
    double third = 1.0 / 3.0;
    EXPECT_EQ(*as<double>(*parse(compact(f64(third))), "f"), third);
}

// Objects keep member insertion order, not key order, both when built in code and when parsed.
// pretty indents by two spaces per level and writes empty containers as {} and [] on one line.
TEST(JsonWriters, PrettyAndCompactKeepInsertionOrder) {
    Value v = Value::object();
    v["zeta"] = 1;
    v["alpha"] = Value::array({1, 2});
    v["empty"] = Value::object();
    v["none"] = nullptr;
    v["list"] = Value::array();
    EXPECT_EQ(pretty(v),
              "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"empty\": {},\n  "
              "\"none\": null,\n"
              "  \"list\": []\n}");
    EXPECT_EQ(compact(v), R"({"zeta":1,"alpha":[1,2],"empty":{},"none":null,"list":[]})");
    EXPECT_EQ(compact(*parse(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

// An invalid byte in a string is replaced in the output rather than raising an error during
// writing.
TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
    Value v = Value::object();
    v["name"] = std::string("mic \xff");
    EXPECT_EQ(compact(v), "{\"name\":\"mic \xEF\xBF\xBD\"}");
}

// sorted orders keys by raw byte value at every depth, so 'B' (0x42) precedes '_' (0x5F), which
// precedes lowercase letters, and the multi-byte key comes last. Arrays keep their element order,
// while the objects inside them are still sorted.
TEST(JsonWriters, SortedOrdersKeysByBytesAtEveryDepth) {
    auto v = *parse(R"({"b":1,"\u00e9":2,"a":{"y":1,"x":[{"d":1,"c":2}]},"B":3,"_":4})");
    EXPECT_EQ(compact(sorted(v)),
              "{\"B\":3,\"_\":4,\"a\":{\"x\":[{\"c\":2,\"d\":1}],\"y\":1},\"b\":1,\"\xC3\xA9\":2}");
    EXPECT_EQ(compact(sorted(*parse("[3,1,2]"))), "[3,1,2]");
}

}  // namespace
}  // namespace ravlin::json
