// A shared library loaded at its first use instead of at start. libcurl (with
// the TLS stacks it pulls in), libzip and libcrypto are needed only to sign
// in, download, unpack, verify and open the saved session; an idle window,
// before any of that, maps none of them. The files beside this one define the libraries'
// functions the client calls, each forwarding to the real one.
#pragma once

#include <dlfcn.h>

#include <type_traits>

class OnDemandLibrary {
 public:
  explicit OnDemandLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

  // The library's own definition of `name`; null when the library or the
  // function is missing, and the caller answers as the library does on failure.
  template <typename Fn>
  Fn* find(const char* name) const {
    return handle_ ? reinterpret_cast<Fn*>(::dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;
};

// Defines `name` with the library's signature, forwarding to the library;
// `failed` is what it returns when the library cannot be loaded.
#define KORVO_ON_DEMAND(library, ret, name, params, args, failed)                            \
  extern "C" ret name params {                                                               \
    static auto* const real = library().find<std::remove_pointer_t<decltype(&name)>>(#name); \
    return real ? real args : failed;                                                        \
  }

// The same for functions that return nothing.
#define KORVO_ON_DEMAND_VOID(library, name, params, args)                                    \
  extern "C" void name params {                                                              \
    static auto* const real = library().find<std::remove_pointer_t<decltype(&name)>>(#name); \
    if (real) real args;                                                                     \
  }
