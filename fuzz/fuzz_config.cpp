// sys.xml as other processes may leave it: any bytes load into the record without overflow,
// and every text field stays terminated inside its array.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/SysConfig.h"

namespace {

template <size_t N>
void check_terminated(const char (&field)[N]) {
    if (!memchr(field, 0, N)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char path[64] = "";
    if (!path[0]) snprintf(path, sizeof(path), "/tmp/fuzz_config_%d.xml", (int)getpid());
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    SysConfig config;
    config.update([](SysConfigValues& v) { snprintf(v.file_path, sizeof(v.file_path), "%s", path); });
    config.load(1);
    config.load(0);
    const SysConfigValues& cfg = *config.snapshot();
    check_terminated(cfg.talk_sync);
    check_terminated(cfg.talk_server);
    check_terminated(cfg.talk_passwd);
    check_terminated(cfg.talk_name);
    check_terminated(cfg.sip_proxy);
    check_terminated(cfg.sip_realm);
    check_terminated(cfg.sip_user);
    check_terminated(cfg.sip_passwd);
    check_terminated(cfg.sip_userid);
    check_terminated(cfg.sip_multicast);
    check_terminated(cfg.sip_outbound);
    check_terminated(cfg.stun_ip);
    return 0;
}
