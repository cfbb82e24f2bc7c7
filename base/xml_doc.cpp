/*
 * Addresses nodes of a TinyXML document by slash-separated paths of element names, each step
 * taking the first child with that name. Lookup and creation share one walk that runs under the
 * global xml_path_mutex; xml_make_path adds missing elements on the way so set_text can write at
 * any path. xml_doc wraps a document and one printer whose output backs the pointers returned by
 * text and node_text, and save_file replaces the file on disk with one rename.
 */
#include "base/xml_doc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/scoped_lock.h"

Mutex xml_path_mutex;

// Copies path into buf and returns its first component, or NULL when the path has none
// or does not fit (a cut path would name a different node).
static char* first_component(const char* path, char* buf, char** save) {
    if (!path) return nullptr;
    size_t len = strlen(path);
    if (len >= XML_PATH_SIZE) return nullptr;
    memcpy(buf, path, len + 1);
    // strtok_r skips empty components, so "/a//b" walks a then b, and a path of only slashes
    // yields none.
    return strtok_r(buf, "/", save);
}

// Follows path from start, one component a step: `step` gives the node a component leads
// to, or null, which ends the walk.
template <typename Step>
static TiXmlNode* walk_path(TiXmlNode* start, const char* path, Step step) {
    if (!start) return nullptr;
    scoped_lock lock(&xml_path_mutex);
    char buf[XML_PATH_SIZE];
    char* save = nullptr;
    char* comp = first_component(path, buf, &save);
    if (!comp) return nullptr;
    TiXmlNode* node = start;
    for (; comp && node; comp = strtok_r(nullptr, "/", &save)) node = step(node, comp);
    return node;
}

TiXmlNode* xml_find_path(const TiXmlNode* start, const char* path) {
    // Only read: the walk changes nothing.
    return walk_path(const_cast<TiXmlNode*>(start), path,
                     [](TiXmlNode* node, const char* comp) { return node->FirstChild(comp); });
}

TiXmlNode* xml_make_path(TiXmlNode* start, const char* path) {
    return walk_path(start, path, [](TiXmlNode* node, const char* comp) {
        TiXmlNode* child = node->FirstChild(comp);
        if (child) return child;
        TiXmlElement element(comp);
        // InsertEndChild adds a copy of the temporary element and returns that copy, or null,
        // which stops the walk.
        return node->InsertEndChild(element);
    });
}

const char* xml_path_text(const TiXmlNode* node, const char* path) {
    const TiXmlNode* found = xml_find_path(node, path);
    if (!found) return nullptr;
    const TiXmlNode* child = found->FirstChild();
    // For an element holding text this is its text; otherwise it is the value of whatever node
    // comes first.
    return child ? child->Value() : nullptr;
}

int xml_path_int(const TiXmlNode* node, const char* path, int def) {
    const char* text = xml_path_text(node, path);
    // atol reads a leading number, so "12abc" gives 12 and text without digits gives 0; def is
    // used only when no node or child exists.
    return text ? static_cast<int>(atol(text)) : def;
}

static void reset_printer(TiXmlPrinter& printer) {
    // Assigning a fresh printer drops the previous output, so a pointer from an earlier text or
    // node_text call on the same object goes stale.
    printer = TiXmlPrinter();
    printer.SetIndent("\t");
}

xml_doc::xml_doc() { reset_printer(printer); }

xml_doc::xml_doc(const char* text) {
    reset_printer(printer);
    load(text);
}

xml_doc::~xml_doc() = default;

const char* xml_doc::load(const char* text) {
    doc.Clear();
    if (!text) return nullptr;
    return doc.Parse(text, nullptr, TIXML_ENCODING_LEGACY);
}

bool xml_doc::load_file(const char* path) {
    doc.Clear();
    if (!path) return false;
    return doc.LoadFile(path, TIXML_ENCODING_LEGACY);
}

TiXmlNode* xml_doc::find(const char* path) const { return xml_find_path(&doc, path); }

const char* xml_doc::get_text(const char* path) const { return xml_path_text(&doc, path); }

const char* xml_doc::get_text_or(const char* path, const char* def) const {
    const char* text = get_text(path);
    return text ? text : def;
}

int xml_doc::get_int(const char* path, int def) const { return xml_path_int(&doc, path, def); }

int xml_doc::set_text(const char* path, const char* value) {
    if (!path || !value) return -1;
    TiXmlNode* node = xml_make_path(&doc, path);
    if (!node) return -1;
    // Every child is removed first, so the node ends with the value as its only text.
    node->Clear();
    TiXmlText text(value);
    return node->InsertEndChild(text) ? 0 : -1;
}

int xml_doc::set_int(const char* path, int value) {
    // 16 bytes hold the longest 32-bit int, "-2147483648", with its terminator.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return set_text(path, text);
}

void xml_doc::remove(const char* path) {
    TiXmlNode* node = find(path);
    // Only the first match is removed; a node without a parent, such as the document itself,
    // stays.
    if (node && node->Parent()) node->Parent()->RemoveChild(node);
}

void xml_doc::clear() { doc.Clear(); }

const char* xml_doc::text() {
    reset_printer(printer);
    doc.Accept(&printer);
    return printer.CStr();
}

const char* xml_doc::node_text(const TiXmlNode* node) {
    if (!node) return nullptr;
    reset_printer(printer);
    node->Accept(&printer);
    return printer.CStr();
}

// Writes the document to a temporary file beside path, makes it durable and renames it
// over path, so a crash or power loss leaves the old file or the new one, never a part.
bool xml_doc::save_file(const char* path) {
    if (!path || !*path) return false;
    std::string target(path);
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string tmp = target + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;

    struct stat old_st;
    // The new file keeps the old one's permission bits, or gets 0644, since mkstemp creates it
    // with owner-only access.
    mode_t mode = stat(path, &old_st) == 0 ? (old_st.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0;
    FILE* fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    ok = doc.SaveFile(fp) && ok;
    ok = fflush(fp) == 0 && ok;
    ok = fdatasync(fd) == 0 && ok;
    ok = fsync(fd) == 0 && ok;
    ok = !ferror(fp) && ok;
    ok = fclose(fp) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // The rename is already done; syncing the folder makes the new entry durable, and a failure
    // here returns false even though path already holds the new content.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return false;
    ok = fsync(dfd) == 0;
    close(dfd);
    return ok;
}
