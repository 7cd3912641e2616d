/*
 * Reduces a URL to its lower-cased scheme and authority and compares that with the page's origin,
 * so path, query and fragment never affect the choice.
 */
#include "navigation.h"

#include <cctype>

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool plainText(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string urlOrigin(std::string_view url) {
  size_t colon = url.find("://");
  // Browsers drop tabs and newlines inside a URL, so one holding them could open somewhere other
  // than the text compared here.
  if (colon == std::string_view::npos || colon == 0 || !plainText(url)) return "";
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  size_t end = url.find_first_of("/?#\\", colon + 3);
  std::string_view authority =
      url.substr(colon + 3, end == std::string_view::npos ? end : end - colon - 3);
  if (authority.empty()) return "";
  return lower(url.substr(0, colon + 3)) + lower(authority);
}

Navigation chooseNavigation(std::string_view pageOrigin, std::string_view url) {
  std::string origin = urlOrigin(url);
  if (origin.empty()) return Navigation::Refuse;
  if (!pageOrigin.empty() && origin == pageOrigin) return Navigation::Stay;
  // Only a plain web address, with no credentials in it, goes to the browser.
  bool web = origin.starts_with("http://") || origin.starts_with("https://");
  // An "@" in the path is allowed, since origin ends before it.
  if (web && origin.find('@') == std::string::npos) return Navigation::OpenInBrowser;
  return Navigation::Refuse;
}
