// JSON as the client speaks it: nlohmann/json reads, our own writers write.
// Objects of nlohmann::json keep their members in a std::map, which orders
// names by byte value, the order every writer here needs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Json = nlohmann::json;

// Appends s as a JSON string: RFC 8259 escapes, "<" ">" "&" U+2028 U+2029 as
// \u escapes, bytes that are not valid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// Shortest text that reads back as the same double; integral values below
// 1e21 without fraction or exponent, others in exponent form as "1e+21".
std::string formatNumber(double d);

// Compact form: no white space, members in byte order of their names.
std::string encodeCompact(const Json& value);

// Compact object whose members keep the given order (records such as the
// saved session, written in their declared field order).
std::string encodeRecord(const std::vector<std::pair<std::string, std::string>>& fields);

// Two-space indented form of config.json, with no line feed at the end.
std::string encodeIndented(const Json& value);

// Lenient reading of a request body into string fields: one JSON value, member
// names matched without regard to ASCII case, the last occurrence winning.
struct FieldRead {
  bool parsed = false;     // the body held a JSON value
  bool typeError = false;  // a wanted member, or the value itself, had another type
};
// fields: lower-case member names with the strings they fill. A wanted member
// whose value is not a string (null aside) leaves its field empty and sets
// typeError.
FieldRead readStringFields(std::string_view body,
                           const std::vector<std::pair<std::string, std::string*>>& fields);
