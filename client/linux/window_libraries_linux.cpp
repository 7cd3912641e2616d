// Each function of the window's libraries that the client calls is defined
// here as a jump through a pointer that loadWindowLibraries fills in: the
// jump leaves the arguments as the caller set them (variadic ones too), so
// the libraries' own headers give the signatures and nothing is restated.
#include "window_libraries_linux.h"

#include <dlfcn.h>

#include <mutex>

#if !defined(__x86_64__)
#error "the window's library stubs are written for x86-64"
#endif

// The functions called, by library; a call to one not listed fails to link.
#define KORVO_WINDOW_FUNCTIONS(X)                            \
  X(XSetErrorHandler)                                        \
  X(gdk_display_get_default)                                 \
  X(gdk_set_program_class)                                   \
  X(gdk_window_set_decorations)                              \
  X(gdk_window_set_functions)                                \
  X(gdk_x11_display_get_type)                                \
  X(gtk_container_add)                                       \
  X(gtk_container_get_type)                                  \
  X(gtk_drag_dest_unset)                                     \
  X(gtk_init_check)                                          \
  X(gtk_main)                                                \
  X(gtk_main_level)                                          \
  X(gtk_main_quit)                                           \
  X(gtk_show_uri_on_window)                                  \
  X(gtk_widget_destroy)                                      \
  X(gtk_widget_get_window)                                   \
  X(gtk_widget_grab_focus)                                   \
  X(gtk_widget_set_size_request)                             \
  X(gtk_widget_show_all)                                     \
  X(gtk_window_get_resizable)                                \
  X(gtk_window_get_type)                                     \
  X(gtk_window_is_active)                                    \
  X(gtk_window_new)                                          \
  X(gtk_window_present)                                      \
  X(gtk_window_resize)                                       \
  X(gtk_window_set_default_size)                             \
  X(gtk_window_set_geometry_hints)                           \
  X(gtk_window_set_position)                                 \
  X(gtk_window_set_resizable)                                \
  X(gtk_window_set_title)                                    \
  X(webkit_download_cancel)                                  \
  X(webkit_file_chooser_request_cancel)                      \
  X(webkit_navigation_action_get_request)                    \
  X(webkit_navigation_policy_decision_get_navigation_action) \
  X(webkit_navigation_policy_decision_get_type)              \
  X(webkit_policy_decision_get_type)                         \
  X(webkit_policy_decision_ignore)                           \
  X(webkit_policy_decision_use)                              \
  X(webkit_response_policy_decision_get_type)                \
  X(webkit_response_policy_decision_is_mime_type_supported)  \
  X(webkit_settings_set_enable_developer_extras)             \
  X(webkit_settings_set_enable_page_cache)                   \
  X(webkit_settings_set_hardware_acceleration_policy)        \
  X(webkit_uri_request_get_uri)                              \
  X(webkit_web_context_new)                                  \
  X(webkit_web_context_new_with_website_data_manager)        \
  X(webkit_web_context_set_cache_model)                      \
  X(webkit_web_context_set_spell_checking_enabled)           \
  X(webkit_web_view_get_settings)                            \
  X(webkit_web_view_get_type)                                \
  X(webkit_web_view_load_uri)                                \
  X(webkit_web_view_new_with_context)                        \
  X(webkit_website_data_manager_new)

// The pointers, filled once the libraries are loaded, and the stubs that
// jump through them.
#define KORVO_POINTER(name) __attribute__((visibility("hidden"))) void* korvo_window_##name;
#define KORVO_STUB(name)                   \
  asm(".text\n"                            \
      ".globl " #name                      \
      "\n"                                 \
      ".type " #name ", @function\n" #name \
      ":\n"                                \
      "  jmp *korvo_window_" #name         \
      "(%rip)\n"                           \
      ".size " #name ", .-" #name "\n");
extern "C" {
KORVO_WINDOW_FUNCTIONS(KORVO_POINTER)
}
KORVO_WINDOW_FUNCTIONS(KORVO_STUB)

namespace platform {

namespace {

// In the order they depend on each other; the sonames of Debian 12's packages.
constexpr const char* sonames[] = {"libX11.so.6", "libgdk-3.so.0", "libgtk-3.so.0",
                                   "libwebkit2gtk-4.1.so.0"};

bool load() {
  void* handles[std::size(sonames)];
  for (size_t i = 0; i < std::size(sonames); ++i) {
    // Global, as a linked library would be: GTK's own modules expect it.
    handles[i] = ::dlopen(sonames[i], RTLD_NOW | RTLD_GLOBAL);
    if (!handles[i]) return false;
  }
  auto bind = [&](void*& pointer, const char* name) {
    for (void* handle : handles) {
      if ((pointer = ::dlsym(handle, name))) return true;
    }
    return false;
  };
  bool all = true;
#define KORVO_BIND(name) all = bind(korvo_window_##name, #name) && all;
  KORVO_WINDOW_FUNCTIONS(KORVO_BIND)
  return all;
}

}  // namespace

bool loadWindowLibraries() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace platform
