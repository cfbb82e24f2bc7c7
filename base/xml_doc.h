// XML documents whose values are addressed by "/"-separated element paths
// ("/params/url"); the first component names the root element.
#pragma once

#include <pthread.h>

#include <tinyxml.h>

#include "base/Mutex.h"

// Held by every path walk of the process; innermost in any lock order.
extern Mutex xml_path_mutex;

enum { XML_PATH_SIZE = 512 };  // a path holds at most 511 characters

// The node at path below start (its first component among start's children), or NULL.
TiXmlNode* xml_find_path(const TiXmlNode* start, const char* path);
// Finds or creates the elements of path below start; NULL when the path has no component.
TiXmlNode* xml_make_path(TiXmlNode* start, const char* path);
// The value (first child's value) of the node at path below node, or NULL.
const char* xml_path_text(const TiXmlNode* node, const char* path);
// That value as a number (leading digits, 0 without), or def when there is none.
int xml_path_int(const TiXmlNode* node, const char* path, int def);

class xml_doc {
public:
    xml_doc();
    // Parses text (NULL, empty or broken text leaves an empty or partial document).
    explicit xml_doc(const char* text);
    ~xml_doc();
    xml_doc(const xml_doc&) = delete;
    xml_doc& operator=(const xml_doc&) = delete;

    // Replaces the contents with the parsed text; TinyXML's parse result (NULL on error).
    const char* load(const char* text);
    // Replaces the contents with the file's; false when missing or unreadable.
    bool load_file(const char* path);

    TiXmlNode* find(const char* path) const;
    const char* get_text(const char* path) const;
    const char* get_text_or(const char* path, const char* def) const;
    int get_int(const char* path, int def) const;

    // Sets the element's only child to a text node, creating missing elements. 0 or -1.
    int set_text(const char* path, const char* value);
    int set_int(const char* path, int value);
    void remove(const char* path);
    void clear();

    // Printed text, tab-indented; valid until the next text/node_text or destruction.
    const char* text();
    const char* node_text(const TiXmlNode* node);

    // Writes the file so that a crash leaves either the old or the new contents.
    bool save_file(const char* path);

    TiXmlDocument* document() { return &doc; }

private:
    TiXmlDocument doc;
    TiXmlPrinter printer;
};
