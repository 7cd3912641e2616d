// A syntax pass over JSON text that reads it the way the service's own
// decoder does: any valid document is taken, strings may hold bytes that are
// not UTF-8, and numbers of any size are fine where nobody reads them. The
// strict tree reader (nlohmann) then gets text it accepts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class JsonTop { Invalid, Object, Null, Other };

// Checks that text is one JSON value with only white space around it. For an
// object, raw receives the exact bytes of the value of the last top-level
// member whose name equals lowerName without regard to ASCII case (empty when
// there is none).
JsonTop findRawMember(std::string_view text, std::string_view lowerName, std::string& raw);

// The path of a value: member names and array indexes (as decimal text) from
// the top down.
using JsonPath = std::vector<std::string>;

// Rewrites valid JSON text for a strict reader: inside strings every byte
// that is not part of valid UTF-8, and every \u escape of a lone surrogate,
// becomes U+FFFD; a number beyond the double range becomes 0 where read(path)
// is false, and stays as it is (for the reader to refuse) where it is true.
// Returns false, and leaves out untouched, when text is not valid JSON.
bool forStrictReader(std::string_view text, const std::function<bool(const JsonPath&)>& read,
                     std::string& out);
