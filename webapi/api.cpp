/*
 * Turns one CGI request into a JSON object {uri, method, data}, sends it to the user-interface
 * service through an omsg client, and prints either the service's answer or the gateway's own
 * error object. The data members come from the query string, with credentials left out, and then
 * from exactly one body source, in this order of preference: multipart parts, a JSON body, or form
 * fields. Uploaded file parts are saved to disk first and only their stored path is forwarded.
 * Every response starts with api_print_status, so the header block always comes before any JSON.
 */
#include "webapi/api.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/omsg.h"

namespace {

const char kServicePath[] = "/ui/webapi/request";
// Its formatted length counts toward the datagram size check in api_handle_request.
const char kRequestLine[] = "POST %s MSG/1.0\r\n\r\n";

struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

struct text_deleter {
    void operator()(char* t) const { cJSON_free(t); }
};
using text_ptr = std::unique_ptr<char, text_deleter>;

const char* env_or_empty(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

bool add_string(cJSON* obj, const char* name, const char* value) {
    return cJSON_AddStringToObject(obj, name, value) != nullptr;
}

// JSON members join data: new names are added, a present name is replaced unless both
// the present and the new member are objects.
bool merge_json(cJSON* data, const char* text) {
    // A body that does not parse, or is not an object, is ignored and the request still goes on.
    // Only a failed copy returns false.
    json_ptr body(cJSON_Parse(text));
    if (!body || !cJSON_IsObject(body.get())) return true;
    for (cJSON* item = body->child; item; item = item->next) {
        if (!item->string) continue;
        cJSON* present = cJSON_GetObjectItemCaseSensitive(data, item->string);
        // The present object is kept whole, with no deeper merge: data {"a":{"x":1}} merged with
        // {"a":{"y":2}} stays {"a":{"x":1}}.
        if (present && cJSON_IsObject(present) && cJSON_IsObject(item)) continue;
        cJSON* copy = cJSON_Duplicate(item, true);
        if (!copy) return false;
        if (present)
            cJSON_ReplaceItemInObjectCaseSensitive(data, item->string, copy);
        else
            cJSON_AddItemToObject(data, item->string, copy);
    }
    return true;
}

// Parts in body order; false when an upload did not complete (its object is the response).
bool add_parts(cJSON* data) {
    for (const cgi_part& p : cgi_parts) {
        if (p.filename[0]) {
            char path[128];
            // cgi_save_upload has already printed a response whenever it does not return 1: a 500
            // error, or a 200 "Trying" for a slice that is not the last one.
            if (cgi_save_upload(path, sizeof path) != 1) return false;
            add_string(data, "resource_path", path);
        } else {
            add_string(data, p.name, p.data);
        }
    }
    return true;
}

// Relays the service's answer: its JSON text unchanged, with its "code" as HTTP status.
void relay_reply(const char* body) {
    if (!body || !*body) {
        api_reply(200, "OK", nullptr);
        return;
    }
    json_ptr reply(cJSON_Parse(body));
    cJSON* code = reply ? cJSON_GetObjectItem(reply.get(), "code") : nullptr;
    if (!code) {
        api_reply(500, "The service response format is incorrect", nullptr);
        return;
    }
    // A non-numeric or non-positive code counts as success. For example, "code":"ok" gives 200,
    // while "code":404 gives 404.
    int status = cJSON_IsNumber(code) ? code->valueint : 0;
    if (status <= 0) status = 200;
    // Anything else would make no valid status line.
    if (status < 100 || status > 599) {
        api_reply(502, "The service response status is invalid", nullptr);
        return;
    }
    api_print_status(status);
    // The body is printed as received, not re-serialized from the parsed copy.
    fputs(body, stdout);
}

}  // namespace

void api_print_status(int status) {
    printf("Status: %d\r\n", status);
    cgi_print_headers();
}

void api_reply(int code, const char* message, const char* data) {
    api_print_status(code);
    // data is printed as it stands, so it must already be JSON text.
    printf("{\n\t\"code\": %d,\n\t\"message\": \"%s\",\n\t\"timestamp\": %ld,\n\t\"data\": %s\n}", code, message,
           static_cast<long>(time(nullptr)), data ? data : "{}");
}

void api_handle_request(const cgi_map& query, const cgi_map& form, int method) {
    // cgi_method gives -1 both for a missing method and for an unknown one.
    if (method == -1) {
        api_reply(501, "That method is not implemented.", nullptr);
        return;
    }
    json_ptr root(cJSON_CreateObject());
    json_ptr data_owner(cJSON_CreateObject());
    cJSON* data = data_owner.get();
    if (!root || !data) {
        api_reply(500, "Memory allocation failure.", nullptr);
        return;
    }
    bool ok = add_string(root.get(), "uri", env_or_empty("REQUEST_URI")) &&
              add_string(root.get(), "method", env_or_empty("REQUEST_METHOD"));

    for (const auto& [key, value] : query) {
        // Credentials from the query string are never forwarded to the service.
        if (key == "username" || key == "password") continue;
        ok = ok && add_string(data, key.c_str(), value.c_str());
    }
    if (cgi_multipart && !cgi_parts.empty()) {
        // No reply is printed here, because add_parts has already answered.
        if (!add_parts(data)) return;
    } else if (cgi_json_body) {
        ok = ok && merge_json(data, cgi_json_body);
    } else {
        for (const auto& [key, value] : form) ok = ok && add_string(data, key.c_str(), value.c_str());
    }
    if (!ok) {
        api_reply(500, "Memory allocation failure.", nullptr);
        return;
    }
    // root takes ownership from here on. Any earlier return frees data through data_owner.
    cJSON_AddItemToObject(root.get(), "data", data_owner.release());

    text_ptr text(cJSON_Print(root.get()));
    if (!text) {
        api_reply(500, "Memory allocation failure.", nullptr);
        return;
    }
    // The whole request, line and terminator included, must fit one omsg datagram.
    size_t need = snprintf(nullptr, 0, kRequestLine, kServicePath) + strlen(text.get()) + 1;
    if (need > OMSG_BUFFER_SIZE) {
        api_reply(413, "The request is too large for the service.", nullptr);
        return;
    }

    omsg client;
    int code = client.request(kServicePath, text.get());
    // Any outcome other than 200, whether a transport failure or another code, becomes the
    // gateway's own 501 error.
    if (code == 200)
        relay_reply(client.body);
    else
        api_reply(501, "Service operation not supported", nullptr);
}
