// The router's reading of a received MESSAGE: the From URI's text, the body's event path and
// the answer built on a reply text. Input: URI, body and reply separated by NUL bytes.
#include <osipparser2/osip_parser.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/MsgRouter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    parser_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= in.size(); ++i) {
        size_t end = in.find('\0', at);
        if (end == std::string::npos) end = in.size();
        parts[i] = in.substr(at, end - at);
        at = end + 1;
    }
    char peer[MsgRouter::kPathSize];
    osip_uri_t* uri = nullptr;
    osip_uri_init(&uri);
    if (osip_uri_parse(uri, parts[0].c_str()) != 0) {
        osip_uri_free(uri);
        uri = nullptr;
    }
    MsgRouter::peer_uri_text(uri, peer, sizeof peer);
    if (uri) osip_uri_free(uri);
    if (strlen(peer) >= sizeof peer) __builtin_trap();

    xml_doc request(parts[1].c_str());
    char path[MsgRouter::kPathSize];
    MsgRouter::event_path(request, path, sizeof path);
    if (strlen(path) >= sizeof path) __builtin_trap();
    (void)g_msg_router.find(path);
    if (parts[2].size() >= size_t(MsgRouter::kReplySize)) parts[2].resize(MsgRouter::kReplySize - 1);
    xml_doc answer;
    MsgRouter::build_answer(parts[2].c_str(), request, path, 200, answer);
    if (answer.get_int("/params/resultCode", 0) != 200) __builtin_trap();
    return 0;
}
