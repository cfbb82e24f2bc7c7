// Texts of the web pages in the device's language, from /orvik/httpd/http.xml.
#pragma once

#include "base/xml_doc.h"

class text_catalog {
public:
    // Reads the language code from /var/etc/language ("EN" without it) and loads the texts.
    text_catalog();
    text_catalog(const char* language_file, const char* texts_file);

    // The text at "<key>/<language>", or "N/A".
    const char* text(const char* key);
    const char* language() const { return lang; }

private:
    void load(const char* language_file, const char* texts_file);

    char lang[16];
    xml_doc doc;
};
