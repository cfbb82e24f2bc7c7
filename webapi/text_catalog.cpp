/*
 * Sets the language code and loads the XML texts once at construction; each later lookup joins the
 * key with that code to form an XML path and falls back to "N/A".
 */
#include "webapi/text_catalog.h"

#include <cstdio>

text_catalog::text_catalog() { load("/var/etc/language", "/orvik/httpd/http.xml"); }

text_catalog::text_catalog(const char* language_file, const char* texts_file) {
    load(language_file, texts_file);
}

void text_catalog::load(const char* language_file, const char* texts_file) {
    // "EN" stays when the language file is missing or empty.
    snprintf(lang, sizeof lang, "EN");
    if (FILE* f = fopen(language_file, "r")) {
        char code[sizeof lang];
        // The width keeps a long or hostile file from running past the buffer.
        if (fscanf(f, "%15s", code) == 1) snprintf(lang, sizeof lang, "%s", code);
        fclose(f);
    }
    doc.document()->LoadFile(texts_file, TIXML_ENCODING_UTF8);
}

const char* text_catalog::text(const char* key) {
    char path[XML_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", key, lang);
    // A key long enough to truncate the path is refused rather than looked up under a cut-off
    // language suffix.
    if (n < 0 || n >= static_cast<int>(sizeof path)) return "N/A";
    const char* t = xml_path_text(doc.document(), path);
    return t ? t : "N/A";
}
