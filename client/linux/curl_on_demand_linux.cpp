// libcurl's functions as the client calls them, loaded at the first call.
// Without the library every call fails the way libcurl reports failure, so the
// callers' own error paths answer ("curl: cannot create a handle").
// The header's type-checking macros would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "on_demand_linux.h"

namespace {

const OnDemandLibrary& curlLibrary() {
  static const OnDemandLibrary library("libcurl.so.4");  // the soname of every libcurl 7 and 8
  return library;
}

}  // namespace

KORVO_ON_DEMAND(curlLibrary, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
KORVO_ON_DEMAND(curlLibrary, curl_slist*, curl_slist_append, (curl_slist * list, const char* s),
                (list, s), nullptr)
KORVO_ON_DEMAND_VOID(curlLibrary, curl_slist_free_all, (curl_slist * list), (list))
KORVO_ON_DEMAND(curlLibrary, CURL*, curl_easy_init, (void), (), nullptr)
KORVO_ON_DEMAND_VOID(curlLibrary, curl_easy_cleanup, (CURL * h), (h))
KORVO_ON_DEMAND_VOID(curlLibrary, curl_easy_reset, (CURL * h), (h))
KORVO_ON_DEMAND(curlLibrary, const char*, curl_easy_strerror, (CURLcode code), (code),
                "libcurl.so.4 could not be loaded")
KORVO_ON_DEMAND(curlLibrary, CURLM*, curl_multi_init, (void), (), nullptr)
KORVO_ON_DEMAND(curlLibrary, CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h),
                CURLM_INTERNAL_ERROR)
KORVO_ON_DEMAND(curlLibrary, CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h),
                CURLM_INTERNAL_ERROR)
KORVO_ON_DEMAND(curlLibrary, CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running),
                CURLM_INTERNAL_ERROR)
KORVO_ON_DEMAND(curlLibrary, CURLMcode, curl_multi_poll,
                (CURLM * m, curl_waitfd extra[], unsigned n, int ms, int* ready),
                (m, extra, n, ms, ready), CURLM_INTERNAL_ERROR)
KORVO_ON_DEMAND(curlLibrary, CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left),
                nullptr)
KORVO_ON_DEMAND(curlLibrary, CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)

// The two variadic calls take exactly one argument after the option; its type
// follows from the option's range, as libcurl itself reads it.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  static auto* const real = curlLibrary().find<decltype(curl_easy_setopt)>("curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = real(h, option, va_arg(ap, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(h, option, va_arg(ap, curl_off_t));
  } else {
    result = real(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return result;
}

extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static auto* const real = curlLibrary().find<decltype(curl_easy_getinfo)>("curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode result = real(h, info, va_arg(ap, void*));
  va_end(ap);
  return result;
}
