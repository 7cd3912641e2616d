/*
 * Decides whether OpenGL is left with software drawing: the forcing value is tested first, and the
 * device folder is searched only when that value is not true.
 */
#include "software_gl_linux.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// Mesa's reading of a true environment value.
bool truthy(const char* value) {
  if (!value) return false;
  for (const char* yes : {"1", "true", "yes", "y"})
    if (strcasecmp(value, yes) == 0) return true;
  return false;
}

bool hasRenderNode(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened counts as having no render node.
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
    std::string path = folder + "/" + entry->d_name;
    // Tested for the real user; a node without both permissions is passed over.
    if (access(path.c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

bool softwareGLOnly(const char* forceSoftware, const std::string& driFolder) {
  return truthy(forceSoftware) || !hasRenderNode(driFolder);
}

}  // namespace platform
