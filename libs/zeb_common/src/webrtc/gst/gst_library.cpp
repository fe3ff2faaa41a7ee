/*
 * Opens the GLib and GStreamer shared objects with dlopen, fills a table of function pointers from
 * them with dlsym and readies GStreamer for use. The steps run in a fixed order: open, resolve,
 * version check, initialisation, then a lookup of webrtcbin. Up to the version check a failure
 * unloads what was opened; from initialisation on the libraries stay mapped. gst_library() keeps
 * the outcome for the process, so its callers share one table or one remembered error.
 */
#include "libs/zeb_common/src/webrtc/gst/gst_library.hpp"

#include <dlfcn.h>

#include <array>
#include <string>
#include <utility>

namespace zeb_common::webrtc::gst {
namespace {

// Every shared object a function of the table comes from; each is looked up
// in all of them, so a function moving between them does not matter.
constexpr std::array<const char*, 5> SONAMES{"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgstreamer-1.0.so.0",
                                             "libgstsdp-1.0.so.0", "libgstwebrtc-1.0.so.0"};

// There is no destructor: the libraries stay mapped unless close() is called, and the pointers in
// the returned table depend on that.
struct Handles {
  std::array<void*, SONAMES.size()> open{};
  void close() {
    // Entries not opened yet are null and are skipped, so this also works after a partial load;
    // the exchange makes a second call do nothing.
    for (void*& h : open)
      if (h) ::dlclose(std::exchange(h, nullptr));
  }
};

// Takes the first match over the handles. On failure out keeps its value, and missing gets the
// name if it is still empty, so the first absent function is the one reported.
template <class Fn>
bool resolve(const Handles& handles, const char* name, Fn& out, std::string& missing) {
  for (void* h : handles.open) {
    if (void* sym = ::dlsym(h, name)) {
      out = reinterpret_cast<Fn>(sym);
      return true;
    }
  }
  if (missing.empty()) missing = name;
  return false;
}

}  // namespace

sys::Result<GstLibrary> load_gst_library() {
  Handles handles;
  for (std::size_t i = 0; i < SONAMES.size(); ++i) {
    // RTLD_NOW binds the symbols here, so an incomplete library fails with a message instead of at
    // a later call. RTLD_LOCAL keeps them out of the global scope; they are reached through these
    // handles.
    handles.open[i] = ::dlopen(SONAMES[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles.open[i]) {
      // Read before handles.close(), since a dlclose can replace the pending dlerror text.
      const char* why = ::dlerror();
      std::string error = std::string("cannot load ") + SONAMES[i] + ": " + (why ? why : "unknown error");
      handles.close();
      return sys::fail(sys::ErrorKind::NotFound, std::move(error));
    }
  }
  GstLibrary lib{};
  std::string missing;
  // These three serve the checks below and stay out of the table.
  decltype(&::gst_init_check) init_check = nullptr;
  decltype(&::gst_version) version = nullptr;
  decltype(&::gst_element_factory_find) factory_find = nullptr;
  // The &= does not short-circuit, so the later lookups run even after a failure: with g_free and
  // gst_bin_add both absent, the error names g_free, the earlier one.
  bool ok = resolve(handles, "gst_init_check", init_check, missing);
  ok &= resolve(handles, "gst_version", version, missing);
  ok &= resolve(handles, "gst_element_factory_find", factory_find, missing);
  ok &= resolve(handles, "g_free", lib.free, missing);
  ok &= resolve(handles, "g_bytes_new", lib.bytes_new, missing);
  ok &= resolve(handles, "g_bytes_get_data", lib.bytes_get_data, missing);
  ok &= resolve(handles, "g_bytes_unref", lib.bytes_unref, missing);
  ok &= resolve(handles, "g_error_free", lib.error_free, missing);
  ok &= resolve(handles, "g_error_get_type", lib.error_get_type, missing);
  ok &= resolve(handles, "g_object_set", lib.object_set, missing);
  ok &= resolve(handles, "g_object_get", lib.object_get, missing);
  ok &= resolve(handles, "g_object_ref", lib.object_ref, missing);
  ok &= resolve(handles, "g_object_unref", lib.object_unref, missing);
  ok &= resolve(handles, "g_object_class_find_property", lib.object_class_find_property, missing);
  ok &= resolve(handles, "g_signal_connect_data", lib.signal_connect_data, missing);
  ok &= resolve(handles, "g_signal_emit_by_name", lib.signal_emit_by_name, missing);
  ok &= resolve(handles, "gst_element_factory_make", lib.element_factory_make, missing);
  ok &= resolve(handles, "gst_pipeline_new", lib.pipeline_new, missing);
  ok &= resolve(handles, "gst_bin_add", lib.bin_add, missing);
  ok &= resolve(handles, "gst_element_set_state", lib.element_set_state, missing);
  ok &= resolve(handles, "gst_object_unref", lib.gst_object_unref, missing);
  ok &= resolve(handles, "gst_promise_new_with_change_func", lib.promise_new_with_change_func, missing);
  ok &= resolve(handles, "gst_promise_wait", lib.promise_wait, missing);
  ok &= resolve(handles, "gst_promise_get_reply", lib.promise_get_reply, missing);
  ok &= resolve(handles, "gst_mini_object_unref", lib.mini_object_unref, missing);
  ok &= resolve(handles, "gst_structure_get", lib.structure_get, missing);
  ok &= resolve(handles, "gst_structure_has_field", lib.structure_has_field, missing);
  ok &= resolve(handles, "gst_sdp_message_new_from_text", lib.sdp_message_new_from_text, missing);
  ok &= resolve(handles, "gst_sdp_message_as_text", lib.sdp_message_as_text, missing);
  ok &= resolve(handles, "gst_sdp_message_free", lib.sdp_message_free, missing);
  ok &= resolve(handles, "gst_webrtc_session_description_new", lib.session_description_new, missing);
  ok &= resolve(handles, "gst_webrtc_session_description_free", lib.session_description_free, missing);
  ok &= resolve(handles, "gst_webrtc_session_description_get_type", lib.session_description_get_type, missing);
  ok &= resolve(handles, "gst_webrtc_data_channel_send_data_full", lib.data_channel_send_data_full, missing);
  ok &= resolve(handles, "gst_webrtc_data_channel_send_string_full", lib.data_channel_send_string_full, missing);
  ok &= resolve(handles, "gst_webrtc_data_channel_close", lib.data_channel_close, missing);
  if (!ok) {
    handles.close();
    return sys::fail(sys::ErrorKind::Unsupported, "the GStreamer libraries lack " + missing);
  }
  guint major = 0, minor = 0, micro = 0, nano = 0;
  version(&major, &minor, &micro, &nano);
  // 1.22 and 1.24 pass; 1.20 fails on the minor number and 2.0 on the major. This runs before
  // gst_init_check, so unloading is still possible.
  if (major != 1 || minor < 22) {
    handles.close();
    return sys::fail(sys::ErrorKind::Unsupported, "GStreamer " + std::to_string(major) + "." + std::to_string(minor) +
                                                      " is too old (1.22 or later needed)");
  }
  // From here on GStreamer has threads and types of its own: nothing is unloaded.
  GError* error = nullptr;
  if (!init_check(nullptr, nullptr, &error)) {
    // The text is copied before error_free releases the error that owns it.
    std::string why = "GStreamer initialisation failed: " + std::string(error ? error->message : "unknown error");
    if (error) lib.error_free(error);
    return sys::fail(std::move(why));
  }
  // Just asks whether the element is known; no webrtcbin is made, and the reference is given back
  // below.
  GstElementFactory* factory = factory_find("webrtcbin");
  if (!factory)
    return sys::fail(sys::ErrorKind::NotFound, "GStreamer has no webrtcbin element (gstreamer1.0-plugins-bad)");
  lib.gst_object_unref(factory);
  return lib;
}

sys::Result<const GstLibrary*> gst_library() {
  // The static is initialised once even with concurrent first callers. It is never deleted, so the
  // pointer returned below stays valid for the life of the process.
  static const auto* loaded = new sys::Result<GstLibrary>(load_gst_library());
  if (!*loaded) return sys::fail(loaded->error());
  return &**loaded;
}

}  // namespace zeb_common::webrtc::gst
