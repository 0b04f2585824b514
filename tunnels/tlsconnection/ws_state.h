#pragma once

#include "ws_transport.h"

// The layer's process-wide state, shared by its own files only: the handlers of the one
// session (copied by ws_init) and the connection remembered when it was established.
namespace ws_detail {
ws_settings const& handlers();
struct lws*& remembered();
} // namespace ws_detail
