#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "text.h"

namespace {

void appendHex4(std::string& out, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

void newline(std::string& out, int indent, size_t depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// A scalar, or a container as "{}" or "[]" when it is empty.
void encodeLeaf(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      out += "{}";
      return;
    case Json::value_t::array:
      out += "[]";
      return;
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += formatNumber(v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

// Iterative rather than recursive: a value read from outside may nest deeper
// than a thread's stack (1 MB on Windows) could follow.
void encodeValue(std::string& out, const Json& root, int indent) {
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  const Json* v = &root;
  while (v) {
    if ((v->is_object() || v->is_array()) && !v->empty()) {
      out += v->is_object() ? '{' : '[';
      open.push_back({v, v->cbegin()});
    } else {
      encodeLeaf(out, *v);
    }
    v = nullptr;
    while (!open.empty() && !v) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        newline(out, indent, open.size() - 1);
        out += top.container->is_object() ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out += ',';
      newline(out, indent, open.size());
      if (top.container->is_object()) {
        appendJsonString(out, top.next.key());
        out += indent < 0 ? ":" : ": ";
      }
      v = &*top.next;
      ++top.next;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else if (n > 1) {
      out.append(s.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      appendHex4(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  out += '"';
}

std::string formatNumber(double d) {
  if (!std::isfinite(d)) return "null";  // JSON has no spelling for these
  char buf[64];
  double a = std::fabs(d);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (!exponent && a >= 1e16) {
    // Large integers: the shortest digits padded with zeros ("12345678901234567000"),
    // where the fixed form of to_chars may spell out the double's exact value.
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = sci.find('e');
    int power = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), power);
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c >= '0' && c <= '9') digits += c;
    }
    size_t zeros = static_cast<size_t>(power) + 1 - digits.size();
    text = (d < 0 ? "-" : "") + digits + std::string(zeros, '0');
  }
  // "1e-07" -> "1e-7": drop the padding zero of a negative two-digit exponent.
  size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

std::string encodeCompact(const Json& value) {
  std::string out;
  encodeValue(out, value, -1);
  return out;
}

std::string encodeIndented(const Json& value) {
  std::string out;
  encodeValue(out, value, 2);
  return out;
}

std::string encodeRecord(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, fields[i].first);
    out += ':';
    appendJsonString(out, fields[i].second);
  }
  out += '}';
  return out;
}

namespace {

// Collects the top-level members of one JSON value, in document order, without
// building a tree of the rest.
struct TopLevelReader : nlohmann::json_sax<Json> {
  const std::vector<std::pair<std::string, std::string*>>& fields;
  FieldRead& result;
  int depth = 0;
  std::string* pending = nullptr;  // the field the next depth-1 value fills

  TopLevelReader(const std::vector<std::pair<std::string, std::string*>>& f, FieldRead& r)
      : fields(f), result(r) {}

  // A value at depth 1 (a member of the top-level object) that is not a string.
  // A null leaves its field as it was, as a decoder into a record does.
  void otherValue(bool isNull) {
    if (depth == 0) {
      if (!isNull) result.typeError = true;  // the top-level value itself
      return;
    }
    if (depth == 1 && pending) {
      if (!isNull) {
        pending->clear();
        result.typeError = true;
      }
      pending = nullptr;
    }
  }
  bool null() override {
    otherValue(true);
    return true;
  }
  bool boolean(bool) override {
    otherValue(false);
    return true;
  }
  bool number_integer(number_integer_t) override {
    otherValue(false);
    return true;
  }
  bool number_unsigned(number_unsigned_t) override {
    otherValue(false);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    otherValue(false);
    return true;
  }
  bool binary(binary_t&) override {
    otherValue(false);
    return true;
  }
  bool string(string_t& val) override {
    if (depth == 0) {
      result.typeError = true;
    } else if (depth == 1 && pending) {
      *pending = val;
      pending = nullptr;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth > 0) otherValue(false);
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    otherValue(false);  // at the top this is a type error, as for any non-object
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& name) override {
    pending = nullptr;
    if (depth != 1) return true;
    for (const auto& [wanted, field] : fields) {
      if (equalsLowerCase(name, wanted)) pending = field;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

FieldRead readStringFields(std::string_view body,
                           const std::vector<std::pair<std::string, std::string*>>& fields) {
  FieldRead result;
  for (const auto& f : fields) f.second->clear();
  TopLevelReader reader(fields, result);
  // Like a stream decoder, only the first value counts; what follows it is not read.
  result.parsed =
      Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, false);
  if (!result.parsed) {
    for (const auto& f : fields) f.second->clear();
  }
  return result;
}
