/*
 * Asks the windows of one process to close by sending each a WM_DELETE_WINDOW client message over
 * an X connection opened for this call. The atoms are looked up first; then candidate windows are
 * gathered screen by screen, filtered by process id and by the protocols they announce, and
 * messaged. The count returned is of requests sent: whether a window then closes is up to its
 * program.
 */
#include "platform/close_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  // Without a reply the result is XCB_ATOM_NONE, which askWindowsToClose rules out before it uses
  // the atoms.
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

struct Atoms {
  xcb_atom_t pid, protocols, deleteWindow;
};

bool ownedBy(xcb_connection_t* c, xcb_window_t w, const Atoms& atoms, long processId) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, atoms.pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  bool owned = false;
  // A window without the property answers with format 0, so the value is read only once it is
  // known to hold a 32-bit number.
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
    const auto* value = static_cast<const uint32_t*>(xcb_get_property_value(r));
    owned = static_cast<long>(*value) == processId;
  }
  std::free(r);
  return owned;
}

bool takesDeleteWindow(xcb_connection_t* c, xcb_window_t w, const Atoms& atoms) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, atoms.protocols, XCB_ATOM_ATOM, 0, 64), nullptr);
  bool takes = false;
  if (r && r->format == 32) {
    const auto* value = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
    // The length is in bytes and an atom takes four, so 12 bytes give 3 atoms; the request asks
    // for at most 64.
    const int n = xcb_get_property_value_length(r) / 4;
    for (int i = 0; i < n && !takes; ++i) takes = value[i] == atoms.deleteWindow;
  }
  std::free(r);
  return takes;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
  std::vector<xcb_window_t> out;
  xcb_query_tree_reply_t* r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
  if (!r) return out;
  const xcb_window_t* kids = xcb_query_tree_children(r);
  out.assign(kids, kids + xcb_query_tree_children_length(r));
  std::free(r);
  return out;
}

}  // namespace

int askWindowsToClose(long processId) {
  if (processId <= 0) return 0;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    // xcb_connect returns an object even when it fails, and that object still has to be released.
    xcb_disconnect(c);
    return 0;
  }
  const Atoms atoms{atom(c, "_NET_WM_PID"), atom(c, "WM_PROTOCOLS"), atom(c, "WM_DELETE_WINDOW")};
  int asked = 0;
  if (atoms.pid != XCB_ATOM_NONE && atoms.protocols != XCB_ATOM_NONE &&
      atoms.deleteWindow != XCB_ATOM_NONE) {
    // Top-level windows are the root's children, or one level further down
    // when a window manager has framed them.
    for (xcb_screen_iterator_t s = xcb_setup_roots_iterator(xcb_get_setup(c)); s.rem;
         xcb_screen_next(&s)) {
      std::vector<xcb_window_t> candidates;
      for (xcb_window_t top : children(c, s.data->root)) {
        candidates.push_back(top);
        for (xcb_window_t inner : children(c, top)) candidates.push_back(inner);
      }
      for (xcb_window_t w : candidates) {
        if (!ownedBy(c, w, atoms, processId) || !takesDeleteWindow(c, w, atoms)) continue;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = atoms.protocols;
        event.data.data32[0] = atoms.deleteWindow;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        ++asked;
      }
    }
  }
  // Requests are buffered, so without this the last messages could be lost at the disconnect.
  xcb_flush(c);
  xcb_disconnect(c);
  return asked;
}

}  // namespace platform
