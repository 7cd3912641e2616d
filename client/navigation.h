// Where the window may go. It shows the client's own page and nothing else:
// a link to another site opens in the user's browser, anything else (another
// local port, a file, a script URL) goes nowhere.
#pragma once

#include <string>
#include <string_view>

enum class Navigation { Stay, OpenInBrowser, Refuse };

// The scheme and authority of an absolute URL in lower case, such as
// "http://127.0.0.1:47821"; "" when url has none.
std::string urlOrigin(std::string_view url);

// What becomes of a navigation to url in a window showing a page of
// pageOrigin (as urlOrigin gives it).
Navigation chooseNavigation(std::string_view pageOrigin, std::string_view url);
