// The web API gateway: one HTTP request becomes one request to the user-interface process,
// whose answer (or an own error object) becomes the HTTP response.
#pragma once

#include "webapi/cgi.h"

// Builds {uri, method, data}, sends it to "/ui/webapi/request" and prints the response.
void api_handle_request(const cgi_map& query, const cgi_map& form, int method);

// "Status: <status>" and the header lines, then the empty line.
void api_print_status(int status);

// The header block and the gateway's own JSON object; data "{}" when NULL.
void api_reply(int code, const char* message, const char* data);
