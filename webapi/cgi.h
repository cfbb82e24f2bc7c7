// Request side of the web API program under the CGI convention: method, query string,
// URL-encoded, multipart and JSON bodies, and the storing of uploaded files.
#pragma once

#include <map>
#include <string>
#include <vector>

// Parameter maps: byte-wise ordered; the first occurrence of a key wins.
typedef std::map<std::string, std::string> cgi_map;

// One part of a multipart body.
struct cgi_part {
    char name[128];
    char filename[128];  // empty when the part carries no file
    char* data;          // heap copy of the content with a NUL appended
    int length;          // content bytes, without the NUL
};

// The parts in body order; their data is freed by cgi_free or at exit.
struct cgi_part_list : std::vector<cgi_part> {
    ~cgi_part_list();
};

extern cgi_part_list cgi_parts;
extern bool cgi_multipart;
extern char* cgi_json_body;

enum {
    CGI_MAX_BODY = 16 * 1024 * 1024,  // larger bodies are refused with 413
    CGI_BOUNDARY_SIZE = 256,
    CGI_KEY_SIZE = 32,
    CGI_VALUE_SIZE = 512,
};

// Why the body was refused: 0 when it was read, else the HTTP status to answer with
// (413: above CGI_MAX_BODY) and a short message. Set by cgi_parse_body.
extern int cgi_body_status;
extern const char* cgi_body_message;

// 0 GET/HEAD, 1 POST, 2 PUT, 3 DELETE, -1 anything else or unset.
int cgi_method();

// Fills the query map from QUERY_STRING; -1 when it is unset.
int cgi_parse_query(cgi_map& query);

// Reads CONTENT_LENGTH bytes of standard input and decodes them by CONTENT_TYPE.
// 0, or -1 when CONTENT_TYPE is unset, the JSON copy cannot be made or the body is too
// large (cgi_body_status then says why; nothing has been printed). Ends the process with
// status 1 and no output when CONTENT_LENGTH is unset, 0 or not a number, when the body
// cannot be allocated, or when fewer bytes arrive than announced.
int cgi_parse_body(cgi_map& form);

// The decoders behind the two calls above, on text already in memory.
void cgi_decode_query(const char* query, cgi_map& out);
void cgi_decode_form(char* body, cgi_map& out);
void cgi_decode_multipart(const char* content_type, const char* body, int length);
// Dispatch by content type; -1 when the JSON copy cannot be allocated.
int cgi_decode_body(const char* content_type, const char* body, int length, cgi_map& form);

// CONTENT_LENGTH as a count: -1 when it is not all digits, -2 when above limit.
// Unset or empty counts as 0.
long cgi_content_length(const char* text, long limit);

// Percent-decoding in place; a '%' without two following characters is kept as it is.
void cgi_url_decode(char* text);
unsigned char cgi_hex_byte(const char* two);

// First position among the first n bytes of text where pattern lies wholly, or NULL.
const char* cgi_find(const char* text, int n, const char* pattern);

int cgi_part_data(const char* name, char** data);
const char* cgi_part_filename(const char* name);
const char* cgi_part_value(const char* name);
int cgi_part_int(const char* name, int def);

// Stores the part "file" under the upload root, whole or as one slice of several.
// 1 complete (path holds where), 0 slice stored and more expected (the "Trying" object
// was printed), -1 failure (the "Internal Error" object was printed).
int cgi_save_upload(char* path, int size);

// Where uploads go; only this directory and safe sub-directories of it are written.
extern const char* cgi_upload_root;

void cgi_free();

const char* cgi_param(const cgi_map& query, const cgi_map& form, const char* name);
int cgi_param_int(const cgi_map& query, const cgi_map& form, const char* name);
const char* cgi_remote_user();

void cgi_print_headers();
void cgi_print_int(int value);
void cgi_print_str(const char* value);
void cgi_print_float(double value);

// The model number from /orvik/etc/limit, read once; 0 when the file is missing.
int cgi_read_limit();
