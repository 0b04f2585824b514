#pragma once

#include "ws_transport.h"

// The layer's process-wide state, shared by its own files only: the handlers of the one
// session (copied by ws_init) and the connection remembered when it was established.
namespace ws_detail {
ws_settings const& handlers();
struct lws*& remembered();

// What the client connection reports, turned into calls of the session's handlers; all run on
// the service thread.
void reportFailure(struct lws* connection, ws_session* session, const char* error);
// The handler's answer: non-zero closes the connection.
int reportEstablished(struct lws* connection, ws_session* session);
void reportMessage(struct lws* connection, ws_session* session, const void* data, size_t length);
void reportPeerClose(struct lws* connection, ws_session* session, const void* payload, size_t length);
void reportWriteable(struct lws* connection, ws_session* session);
void reportClosed(struct lws* connection, ws_session* session);
} // namespace ws_detail
