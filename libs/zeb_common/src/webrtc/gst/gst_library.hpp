#pragma once
// GStreamer with webrtcbin, loaded on the first WebRTC peer connection
// instead of at start-up: linking it maps GLib, GObject, GStreamer and their
// dependency tree into every start of a service that mostly never makes a
// WebRTC connection, and GStreamer's own initialisation (plugin registry,
// threads) is only run then too.
//
// Callers use the functions through the table; the headers still give the
// types and constants (casts are unchecked: G_DISABLE_CAST_CHECKS). The
// table is filled once per process and never unloaded.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#ifndef G_DISABLE_CAST_CHECKS
#define G_DISABLE_CAST_CHECKS
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "libs/platform/error.hpp"

namespace zeb_common::webrtc::gst {

struct GstLibrary {
  // GLib and GObject
  decltype(&::g_free) free;
  decltype(&::g_bytes_new) bytes_new;
  decltype(&::g_bytes_get_data) bytes_get_data;
  decltype(&::g_bytes_unref) bytes_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_error_get_type) error_get_type;
  decltype(&::g_object_set) object_set;
  decltype(&::g_object_get) object_get;
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_object_class_find_property) object_class_find_property;
  decltype(&::g_signal_connect_data) signal_connect_data;
  decltype(&::g_signal_emit_by_name) signal_emit_by_name;
  // GStreamer
  decltype(&::gst_element_factory_make) element_factory_make;
  decltype(&::gst_pipeline_new) pipeline_new;
  decltype(&::gst_bin_add) bin_add;
  decltype(&::gst_element_set_state) element_set_state;
  decltype(&::gst_object_unref) gst_object_unref;
  decltype(&::gst_promise_new_with_change_func) promise_new_with_change_func;
  decltype(&::gst_promise_wait) promise_wait;
  decltype(&::gst_promise_get_reply) promise_get_reply;
  decltype(&::gst_mini_object_unref) mini_object_unref;
  decltype(&::gst_structure_get) structure_get;
  decltype(&::gst_structure_has_field) structure_has_field;
  // SDP and WebRTC
  decltype(&::gst_sdp_message_new_from_text) sdp_message_new_from_text;
  decltype(&::gst_sdp_message_as_text) sdp_message_as_text;
  decltype(&::gst_sdp_message_free) sdp_message_free;
  decltype(&::gst_webrtc_session_description_new) session_description_new;
  decltype(&::gst_webrtc_session_description_free) session_description_free;
  decltype(&::gst_webrtc_session_description_get_type) session_description_get_type;
  decltype(&::gst_webrtc_data_channel_send_data_full) data_channel_send_data_full;
  decltype(&::gst_webrtc_data_channel_send_string_full) data_channel_send_string_full;
  decltype(&::gst_webrtc_data_channel_close) data_channel_close;
};

// Loads the shared objects, resolves every function of the table, checks
// that GStreamer is 1.22 or later and initialises it, and checks that the
// webrtcbin element exists. Every failure is an error naming what is missing
// (NotFound: a library or the element; Unsupported: a function or the
// version; Other: the initialisation).
sys::Result<GstLibrary> load_gst_library();

// load_gst_library(), run by the first caller (later callers wait for it)
// and kept for the life of the process; a failure is remembered too.
sys::Result<const GstLibrary*> gst_library();

}  // namespace zeb_common::webrtc::gst
