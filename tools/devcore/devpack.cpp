// Packs the development archives byte for byte the same on every build: fixed
// entry times, fixed Unix modes, no owner fields.
//   devpack OUT.zip ENTRY MODE SOURCE [ENTRY MODE SOURCE]...
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 2024-01-01 00:00:00 in MS-DOS form.
constexpr zip_uint16_t dosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
constexpr zip_uint16_t dosTime = 0;

struct Entry {
  std::string name;
  unsigned mode = 0644;
  std::string data;
};

// Reads each source file whole into memory, in command-line order, which is also the order of the
// entries in the archive. Nothing is written until all sources have been read.
std::string readEntries(int argc, char** argv, std::vector<Entry>& out) {
  // One entry makes argc 5 and two make it 8; taking off the program name and OUT.zip must leave
  // whole groups of three.
  if (argc < 5 || (argc - 2) % 3 != 0) return "usage: devpack OUT.zip ENTRY MODE SOURCE...";
  for (int i = 2; i < argc; i += 3) {
    Entry e;
    e.name = argv[i];
    // Base 8, so the argument "755" becomes 0755.
    e.mode = static_cast<unsigned>(std::stoul(argv[i + 1], nullptr, 8));
    std::ifstream in(argv[i + 2], std::ios::binary);
    if (!in) return std::string("cannot read ") + argv[i + 2];
    std::stringstream data;
    data << in.rdbuf();
    e.data = data.str();
    out.push_back(std::move(e));
  }
  return "";
}

std::string addEntry(zip_t* za, const Entry& e) {
  // The final 0 leaves the buffer with the caller: libzip reads e.data later, during zip_close, so
  // the entries must outlive the archive handle.
  zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
  if (!src) return zip_strerror(za);
  zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The archive takes over the source only when the add succeeds; after a failure it is still
    // ours to free.
    zip_source_free(src);
    return zip_strerror(za);
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // Unix modes sit in the upper 16 bits: 0755 with the regular-file bit is 0x81ed, stored as
  // 0x81ed0000.
  zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | e.mode) << 16;
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0 ||
      zip_file_set_dostime(za, i, dosTime, dosDate, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
    return zip_strerror(za);
  }
  return "";
}

std::string pack(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) return path + ": cannot create (libzip error " + std::to_string(code) + ")";
  for (const auto& e : entries) {
    std::string err = addEntry(za, e);
    if (!err.empty()) {
      zip_discard(za);
      return e.name + ": " + err;
    }
  }
  // Compression and writing happen here. A failed close leaves the handle open, so its message is
  // copied first and the handle then discarded.
  if (zip_close(za) != 0) {
    std::string err = zip_strerror(za);
    zip_discard(za);
    return path + ": " + err;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Entry> entries;
  std::string err = readEntries(argc, argv, entries);
  // argv[1] exists here because readEntries returns an error for short argument lists.
  if (err.empty()) err = pack(argv[1], entries);
  if (!err.empty()) {
    std::fprintf(stderr, "devpack: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
