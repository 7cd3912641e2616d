/*
 * Helpers for UTF-8 text, hexadecimal output and files. The file functions turn their UTF-8 path
 * strings into file-system paths through fsPath, and trimSpace strips one whole character at a
 * time with the length spaceAt gives it. Failures come back as false or 0.
 */
#include "text.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Byte length of the White_Space character that starts (or, backwards, ends)
// at the given edge of s, or 0.
size_t spaceAt(std::string_view s, bool front) {
  static const std::string_view spaces[] = {" ",
                                            "\t",
                                            "\n",
                                            "\v",
                                            "\f",
                                            "\r",
                                            "\xC2\x85",
                                            "\xC2\xA0",
                                            "\xE1\x9A\x80",
                                            "\xE2\x80\x80",
                                            "\xE2\x80\x81",
                                            "\xE2\x80\x82",
                                            "\xE2\x80\x83",
                                            "\xE2\x80\x84",
                                            "\xE2\x80\x85",
                                            "\xE2\x80\x86",
                                            "\xE2\x80\x87",
                                            "\xE2\x80\x88",
                                            "\xE2\x80\x89",
                                            "\xE2\x80\x8A",
                                            "\xE2\x80\xA8",
                                            "\xE2\x80\xA9",
                                            "\xE2\x80\xAF",
                                            "\xE2\x81\x9F",
                                            "\xE3\x80\x80"};
  // Each entry is a character's complete byte sequence, so trimming by its size never leaves part
  // of a character behind.
  for (auto sp : spaces) {
    if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index outside digits; byte 0xAF gives "af".
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Needs i < s.size(), since the first byte is read unchecked.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // The lead byte's high bits give the length; a continuation byte or an invalid lead gives 0, as
  // does a sequence cut off by the end of s.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits. For C3 A9, n is 2, the mask is 0x1F and cp starts at 3;
  // the loop then makes it (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by length, minimum rejects longer forms than needed: C0 80 decodes to 0, below the
  // 0x80 that two bytes must reach.
  if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Only name is lowered, so "ETag" matches "etag", but an upper-case ASCII letter in lower can
// never match. Other bytes must be equal as they stand.
bool equalsLowerCase(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The result is a view into the caller's bytes and must not outlive them. Text made only of spaces
// ends up empty, where spaceAt returns 0 and both loops stop.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

bool readFile(const std::string& path, std::string& out) {
  // A folder or a device in place of a file is simply not readable.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fsPath(path), ec)) return false;
  try {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return false;
    // Read into a local string, so out keeps its old value when reading fails.
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return false;
    out = std::move(data);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a link pointing nowhere still counts as
  // existing.
  return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ec));
}

std::filesystem::path fsPath(const std::string& path) {
  // The char8_t string tells the path constructor that the bytes are UTF-8; plain char would be
  // read in the platform's narrow encoding.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}
