// The libzip functions the client calls to unpack the core's archive, loaded
// at the first call (libzip brings libcrypto with it). Without the library
// every call fails as libzip reports failure, and its messages say why.
#include <zip.h>

#include "on_demand_linux.h"

namespace {

// The one library object behind the stubs below. They are given this function rather than an
// object, so nothing has to be constructed at program start.
const OnDemandLibrary& zipLibrary() {
  // A local static is constructed once, on first use, even when several threads arrive together.
  static const OnDemandLibrary library("libzip.so.4");  // the soname of every libzip 1.x
  return library;
}

// Takes the place of libzip's own text in the three functions that return a message, so a caller
// that prints it gets a reason and not a null pointer.
constexpr const char* notLoaded = "libzip.so.4 could not be loaded";

}  // namespace

// The last argument of each non-void entry is its result when the library is absent, chosen to be
// what libzip itself returns on failure: null for a pointer, -1 for a count or a status. So
// zip_get_num_entries gives -1 and not 0, which would pass for an empty archive.
KORVO_ON_DEMAND_VOID(zipLibrary, zip_error_init, (zip_error_t * e), (e))
KORVO_ON_DEMAND_VOID(zipLibrary, zip_error_fini, (zip_error_t * e), (e))
KORVO_ON_DEMAND(zipLibrary, const char*, zip_error_strerror, (zip_error_t * e), (e), notLoaded)
KORVO_ON_DEMAND(zipLibrary, zip_source_t*, zip_source_filep_create,
                (FILE * f, zip_uint64_t start, zip_int64_t length, zip_error_t* e),
                (f, start, length, e), nullptr)
KORVO_ON_DEMAND_VOID(zipLibrary, zip_source_free, (zip_source_t * s), (s))
KORVO_ON_DEMAND(zipLibrary, zip_t*, zip_open_from_source,
                (zip_source_t * s, int flags, zip_error_t* e), (s, flags, e), nullptr)
KORVO_ON_DEMAND_VOID(zipLibrary, zip_discard, (zip_t * z), (z))
KORVO_ON_DEMAND(zipLibrary, const char*, zip_strerror, (zip_t * z), (z), notLoaded)
KORVO_ON_DEMAND(zipLibrary, zip_int64_t, zip_get_num_entries, (zip_t * z, zip_flags_t flags),
                (z, flags), -1)
KORVO_ON_DEMAND(zipLibrary, const char*, zip_get_name,
                (zip_t * z, zip_uint64_t index, zip_flags_t flags), (z, index, flags), nullptr)
KORVO_ON_DEMAND_VOID(zipLibrary, zip_stat_init, (zip_stat_t * st), (st))
KORVO_ON_DEMAND(zipLibrary, int, zip_stat_index,
                (zip_t * z, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st),
                (z, index, flags, st), -1)
KORVO_ON_DEMAND(zipLibrary, int, zip_file_get_external_attributes,
                (zip_t * z, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* system,
                 zip_uint32_t* attributes),
                (z, index, flags, system, attributes), -1)
KORVO_ON_DEMAND(zipLibrary, zip_file_t*, zip_fopen_index,
                (zip_t * z, zip_uint64_t index, zip_flags_t flags), (z, index, flags), nullptr)
KORVO_ON_DEMAND(zipLibrary, zip_int64_t, zip_fread, (zip_file_t * f, void* buf, zip_uint64_t n),
                (f, buf, n), -1)
KORVO_ON_DEMAND(zipLibrary, const char*, zip_file_strerror, (zip_file_t * f), (f), notLoaded)
KORVO_ON_DEMAND(zipLibrary, int, zip_fclose, (zip_file_t * f), (f), -1)
