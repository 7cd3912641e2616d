/*
 * Checks JSON text in one forward pass and, when asked, writes a corrected copy along the way.
 * document drives the pass: it opens and closes containers on a stack, has member read what
 * precedes a value and scalar read a plain value. All of them share the cursor pos, and what they
 * consume goes to out when that is set. findRawMember scans without out and picks up value spans
 * through the callback; forStrictReader sets out and read instead. A failed scan leaves partial
 * results, which both entry points drop.
 */
#include "jsonscan.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "text.h"

namespace {

const char* const replacement = "\xEF\xBF\xBD";

// The range of cp picks one to four bytes: 0x20AC falls in the third branch and gives E2 82 AC.
// Surrogates are not filtered here; escape replaces lone ones before calling.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One pass over the text. Containers are followed on an explicit stack, so
// nesting depth never reaches the thread's own stack.
struct Open {
  char close;
  // Commas passed so far, which is also the index of the current array element.
  size_t count = 0;
};

struct Scanner {
  std::string_view in;
  size_t pos = 0;
  std::string* out = nullptr;  // the rewritten text, when wanted
  // Asked only by number, and only for a value too large for a double.
  const std::function<bool(const JsonPath&)>* read = nullptr;
  // Holds one entry per open container while a value is being read, so number can pass it on as
  // that value's own path.
  JsonPath path;

  void copy(size_t from) {
    if (out) out->append(in.substr(from, pos - from));
  }
  void space() {
    size_t from = pos;
    while (pos < in.size() &&
           (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r'))
      ++pos;
    copy(from);
  }
  bool literal(std::string_view word) {
    // Only the prefix is compared: "truex" passes here and is refused by document, which finds x
    // where a comma or a close must stand.
    if (in.substr(pos, word.size()) != word) return false;
    pos += word.size();
    if (out) out->append(word);
    return true;
  }
  bool hex4(uint32_t& v) {
    if (pos + 4 > in.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[pos + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    pos += 4;
    return true;
  }
  // A string; decoded receives its value (U+FFFD for what is not UTF-8).
  bool string(std::string* decoded) {
    if (pos >= in.size() || in[pos] != '"') return false;
    if (out) *out += '"';
    ++pos;
    while (pos < in.size()) {
      unsigned char c = static_cast<unsigned char>(in[pos]);
      if (c == '"') {
        ++pos;
        if (out) *out += '"';
        return true;
      }
      // Raw control characters are invalid in JSON strings; they must come escaped.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(decoded)) return false;
        continue;
      }
      // A length of 0 means no valid sequence starts here: one U+FFFD is written and a single byte
      // skipped, so the next byte gets its own chance.
      size_t n = utf8Length(in, pos);
      std::string_view piece = n ? in.substr(pos, n) : std::string_view(replacement);
      if (out) out->append(piece);
      if (decoded) decoded->append(piece);
      pos += n ? n : 1;
    }
    return false;
  }
  bool escape(std::string* decoded) {
    if (pos + 1 >= in.size()) return false;
    char e = in[pos + 1];
    // The two strings run in parallel: n is at index 5 in the first, the line feed at index 5 in
    // the second. Their order must stay matched.
    static const std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
    if (auto k = simple.find(e); k != std::string_view::npos) {
      if (out) out->append(in.substr(pos, 2));
      if (decoded) *decoded += meaning[k];
      pos += 2;
      return true;
    }
    if (e != 'u') return false;
    size_t from = pos;
    pos += 2;
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF && in.substr(pos, 2) == "\\u") {
      size_t back = pos;
      pos += 2;
      uint32_t low;
      if (!hex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        if (out) out->append(in.substr(from, pos - from));
        if (decoded) appendUtf8(*decoded, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      pos = back;  // the second escape stands on its own
    }
    bool lone = cp >= 0xD800 && cp <= 0xDFFF;
    if (out) out->append(lone ? std::string_view("\\ufffd") : in.substr(from, pos - from));
    if (decoded) appendUtf8(*decoded, lone ? 0xFFFD : cp);
    return true;
  }
  bool digits() {
    size_t from = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
    return pos > from;
  }
  bool number() {
    size_t from = pos;
    if (pos < in.size() && in[pos] == '-') ++pos;
    // Nothing may follow a leading zero but a fraction or exponent. "01" stops after the 0, and
    // document then refuses the 1.
    if (pos < in.size() && in[pos] == '0') {
      ++pos;
    } else if (!digits()) {
      return false;
    }
    if (pos < in.size() && in[pos] == '.' && (++pos, !digits())) return false;
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (!digits()) return false;
    }
    if (!out) return true;
    std::string text(in.substr(from, pos - from));
    // 1e400 and -1e400 both read as infinite. A number too small for a double does not, so its
    // text is kept.
    bool tooLarge = std::isinf(std::strtod(text.c_str(), nullptr));
    *out += tooLarge && read && !(*read)(path) ? std::string("0") : text;
    return true;
  }
  bool scalar() {
    if (pos >= in.size()) return false;
    char c = in[pos];
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  // The whole document; onMember sees each top-level member's name and the
  // span of its value.
  bool document(const std::function<void(const std::string&, size_t, size_t)>& onMember) {
    std::vector<Open> open;
    // The latest top-level member name. It must outlast the nested members read before its value
    // ends, so member sets it at depth 1 only.
    std::string name;
    size_t valueStart = 0;
    space();
    for (;;) {
      // A value starts here.
      if (open.size() == 1 && open[0].close == '}') valueStart = pos;
      if (pos < in.size() && (in[pos] == '{' || in[pos] == '[')) {
        char close = in[pos] == '{' ? '}' : ']';
        if (out) *out += in[pos];
        ++pos;
        open.push_back({close});
        space();
        if (pos < in.size() && in[pos] == close) {
          if (out) *out += close;
          ++pos;
          // An empty container is a finished value at once. It never got a path entry, so only the
          // stack is popped.
          open.pop_back();
        } else if (!member(open.back(), name, open.size())) {
          return false;
        } else {
          // The first inner value comes next, so the end-of-value loop is skipped.
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value ended here.
      for (;;) {
        // Runs once per top-level member, after its value is complete: a nested container comes
        // round here again once its close has been popped.
        if (open.size() == 1 && open[0].close == '}' && onMember) onMember(name, valueStart, pos);
        if (open.empty()) {
          space();
          return pos == in.size();
        }
        space();
        if (pos >= in.size()) return false;
        if (in[pos] == ',') {
          if (out) *out += ',';
          ++pos;
          ++open.back().count;
          if (!member(open.back(), name, open.size())) return false;
          // Back to the outer loop, which must find a value; this is how "[1,]" is refused.
          break;
        }
        if (in[pos] != open.back().close) return false;
        if (out) *out += in[pos];
        ++pos;
        if (path.size() == open.size()) path.pop_back();
        open.pop_back();
      }
    }
  }

  // Reads what comes before a value inside a container: the member name and
  // colon of an object, nothing for an array. Keeps path in step.
  bool member(const Open& container, std::string& name, size_t depth) {
    space();
    // Drops the previous sibling's entry. For the first member path is still one shorter than
    // depth, and nothing is popped.
    if (path.size() == depth) path.pop_back();
    if (container.close == ']') {
      path.push_back(std::to_string(container.count));
      return true;
    }
    std::string key;
    if (!string(&key)) return false;
    space();
    if (pos >= in.size() || in[pos] != ':') return false;
    if (out) *out += ':';
    ++pos;
    space();
    if (depth == 1) name = key;
    path.push_back(key);
    return true;
  }
};

}  // namespace

JsonTop findRawMember(std::string_view text, std::string_view lowerName, std::string& raw) {
  raw.clear();
  Scanner s;
  s.in = text;
  bool ok = s.document([&](const std::string& name, size_t from, size_t to) {
    // Each match overwrites the one before, so for {"a":1,"A":2} and the name "a" raw ends as 2.
    if (equalsLowerCase(name, lowerName)) raw = std::string(text.substr(from, to - from));
  });
  if (!ok) {
    // A match may have been stored before the scan met the error.
    raw.clear();
    return JsonTop::Invalid;
  }
  // A valid text holds a value, so first is always a real position, and its first byte is enough
  // to tell the kinds apart.
  size_t first = text.find_first_not_of(" \t\n\r");
  if (text[first] == '{') return JsonTop::Object;
  if (text[first] == 'n') return JsonTop::Null;
  return JsonTop::Other;
}

bool forStrictReader(std::string_view text, const std::function<bool(const JsonPath&)>& read,
                     std::string& out) {
  std::string rewritten;
  // Only a starting size: a bad byte grows to three when replaced.
  rewritten.reserve(text.size());
  Scanner s;
  s.in = text;
  s.out = &rewritten;
  s.read = &read;
  if (!s.document(nullptr)) return false;
  // Assigned only after the whole text has passed, which keeps out untouched on failure.
  out = std::move(rewritten);
  return true;
}
