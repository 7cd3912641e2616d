/*
 * Covers the JSON writer and the lenient field reader. The writer side checks key order, escaping
 * and the handling of broken UTF-8; the reader side checks what lands in a caller's string for
 * good, mistyped and unparsable bodies.
 */
#include "json.h"

#include <gtest/gtest.h>

// Keys are sorted by byte value, hence "Z", "_", "a". The characters <, > and & and the separators
// U+2028 and U+2029 are escaped, while Cyrillic stays as it is.
TEST(JsonWriter, CompactSortedWithSafeEscapes) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {{{"ok", true}, {"mode", "proxy"}, {"connected", false}, {"admin", false}},
       R"({"admin":false,"connected":false,"mode":"proxy","ok":true})"},
      {{{"needAdmin", true}, {"error", "x"}}, R"({"error":"x","needAdmin":true})"},
      {{{"error", "<a>&b"}}, R"({"error":"\u003ca\u003e\u0026b"})"},
      {{{"error", "ядро не стартовало"}}, R"({"error":"ядро не стартовало"})"},
      {{{"e", "\xE2\x80\xA8|\xE2\x80\xA9"}}, R"({"e":"\u2028|\u2029"})"},
      {{{"e", "q\"b\\s\n\t\x01"}}, R"({"e":"q\"b\\s\n\t\u0001"})"},
      {{{"Z", 1}, {"a", 2}, {"_", 3}}, R"({"Z":1,"_":3,"a":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeCompact(c.value), c.want);
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  // The first literal is split because "\xFFb" would read b as another hex digit. Overlong and
  // surrogate sequences yield one replacement per byte, so \xED\xA0\x80 gives three.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "\"a\\ufffdb\""},
      {"\xC3", "\"\\ufffd\""},                        // cut short
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate half
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // four-byte character kept
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendJsonString(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

// Unlike encodeCompact, the given order is kept: sorting would put "email" first.
TEST(JsonWriter, RecordKeepsFieldOrder) {
  EXPECT_EQ(encodeRecord({{"token", "t"}, {"email", "a<b"}, {"password", ""}}),
            R"({"token":"t","email":"a\u003cb","password":""})");
}

TEST(JsonReader, StringFieldsAreMatchedLeniently) {
  struct Case {
    std::string body;
    std::string mode;
    bool parsed;
    bool typeError;
  };
  // Key case is ignored and nested "mode" keys don't count. A null leaves the field empty without
  // a type error. A wrong type still counts as parsed, but a body cut short yields nothing, even
  // though "full" was already complete.
  const Case cases[] = {
      {R"({"mode":"full"})", "full", true, false},
      {R"({"MODE":"full"})", "full", true, false},
      {R"({"Mode":"proxy","mode":"foreign"})", "foreign", true, false},
      {R"({"mode":"foreign","other":{"mode":"x"},"x":[1]})", "foreign", true, false},
      {R"({"mode":5})", "", true, true},
      {R"({"mode":{"a":"full"}})", "", true, true},
      {R"({"mode":null})", "", true, false},
      {R"({})", "", true, false},
      {R"([1])", "", true, true},
      {R"("full")", "", true, true},
      {"", "", false, false},
      {"not json", "", false, false},
      {R"({"mode":"full")", "", false, false},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty value proves that the reader clears the field when it is absent or
    // the body is invalid.
    std::string mode = "stale";
    FieldRead r = readStringFields(c.body, {{"mode", &mode}});
    EXPECT_EQ(mode, c.mode) << c.body;
    EXPECT_EQ(r.parsed, c.parsed) << c.body;
    EXPECT_EQ(r.typeError, c.typeError) << c.body;
  }
}
