// The server's dispatch of one received datagram, reachable without a socket by tests and
// the fuzz target. Not for components: they use omsg.h.
#pragma once

#include <netinet/in.h>

// Runs one datagram of len bytes (copied into the server's buffer, cut at 32767 bytes)
// through the routes as the receive thread would; replies go to peer via the server socket.
void omsg_dispatch_datagram(const char* data, int len, const sockaddr_in* peer);

// Removes every route (tests and fuzzing only; the daemon never removes routes).
void omsg_clear_routes();

// Reads a received reply text (NUL-terminated): returns its code or -1 and sets *body to
// the text behind the first "\r\n\r\n", or NULL.
int omsg_parse_reply(const char* text, const char** body);
