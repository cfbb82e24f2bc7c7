// webapi: run by the web server once per HTTP request of the web API.
#include <cstdio>

#include "webapi/api.h"
#include "webapi/cgi.h"
#include "webapi/text_catalog.h"

text_catalog cgi_catalog;

int main() {
    cgi_map query;
    cgi_map form;
    int method = cgi_method();
    cgi_parse_query(query);
    if (method != 0) cgi_parse_body(form);
    if (cgi_body_status != 0)
        api_reply(cgi_body_status, cgi_body_message, nullptr);
    else
        api_handle_request(query, form, method);
    cgi_free();
    fflush(stdout);
    return 0;
}
