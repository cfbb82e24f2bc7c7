// XML text into xml_doc, then path walks, reads and writes. The input's first line is a
// path used besides the fixed ones; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/xml_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string path = nl == std::string::npos ? "/params/url" : input.substr(0, nl);
    std::string text = nl == std::string::npos ? input : input.substr(nl + 1);
    path = path.c_str();  // a path ends at its first NUL, as in C

    xml_doc doc(text.c_str());
    size_t sink = 0;
    const char* paths[] = {"/params/url", "/event/type", "params", "//", path.c_str()};
    for (const char* p : paths) {
        const char* value = doc.get_text(p);
        sink += value ? strlen(value) : 0;
        sink += static_cast<size_t>(doc.get_int(p, 7));
        sink += doc.get_text_or(p, "d")[0];
    }
    sink += strlen(doc.text());
    sink += doc.node_text(doc.find(path.c_str())) ? 1 : 0;
    doc.set_text(path.c_str(), text.substr(0, 64).c_str());
    doc.set_int("/params/index", static_cast<int>(size));
    sink += strlen(doc.text());
    doc.remove(path.c_str());
    doc.remove("/params");
    sink += strlen(doc.text());

    xml_doc reparsed(doc.text());
    sink += reparsed.get_int("/params/index", 0);
    return static_cast<int>(sink & 0);
}
