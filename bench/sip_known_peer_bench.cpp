// A talk server's requests to a unit at a steady rate, alone and beside strangers flooding big
// MESSAGEs from many addresses, with new callers' INVITEs from unknown addresses meanwhile:
// printed for each run, the server's requests answered 200 and 503 (and otherwise or not at
// all), the callers' INVITEs taken and refused, the flood's. A program that prints figures,
// not a timing; as root.
//
//   sip_known_peer_bench [--seconds S] [--rate N] [--strangers N] [--flood-rate N] [--callers N]
//                        [--program daemon/voipd]
#include "tests/sip/KnownPeerLoad.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace load = orvik::test::load;

namespace {

int run(const load::Options& o) {
    orvik::test::UnitPeerLan lan;
    if (!lan.up("orvik-kpb", load::kNet)) {
        fprintf(stderr, "no LAN (run as root)\n");
        return 1;
    }
    load::Figures f;
    std::string output;
    if (!load::run(lan, o, f, &output)) {
        fprintf(stderr, "the unit did not start:\n%s\n", output.c_str());
        return 1;
    }
    printf("%s: server %d/s for %d s beside %d strangers (%d/s each, %zu B) and %d callers: server sent %d, "
           "200 %d, 503 %d, other %d, unanswered %d; callers %d, taken %d, 503 %d, unanswered %d; flood sent %d, "
           "200 %d, 503 %d; daemon %s\n",
           o.program.c_str(), o.rate, o.seconds, o.strangers, o.flood_rate, o.flood_size, o.callers, f.server_sent,
           f.server_ok, f.server_busy, f.server_other, f.server_unanswered, f.callers, f.callers_answered,
           f.callers_busy, f.callers_unanswered, f.flood_sent.load(), f.flood_ok.load(), f.flood_busy.load(),
           f.unit_lived ? "lived" : "ended");
    fflush(stdout);
    return f.unit_lived ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    load::Options o;
    o.seconds = 60;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--seconds" && more) o.seconds = atoi(argv[++i]);
        else if (a == "--rate" && more) o.rate = atoi(argv[++i]);
        else if (a == "--strangers" && more) o.strangers = atoi(argv[++i]);
        else if (a == "--flood-rate" && more) o.flood_rate = atoi(argv[++i]);
        else if (a == "--callers" && more) o.callers = atoi(argv[++i]);
        else if (a == "--program" && more) o.program = argv[++i];
        else {
            fprintf(stderr,
                    "usage: %s [--seconds S] [--rate N] [--strangers N] [--flood-rate N] [--callers N] "
                    "[--program daemon/voipd]\n",
                    argv[0]);
            return 2;
        }
    }
    if (o.rate < 1 || o.seconds < 1 || o.strangers < 0 || o.strangers > 90 || o.callers < 0 || o.callers > 50 ||
        o.flood_rate < 1) {
        fprintf(stderr, "out of range\n");
        return 2;
    }
    return run(o);
}
