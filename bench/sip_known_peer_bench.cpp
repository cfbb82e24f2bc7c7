// A talk server's requests to a unit at a steady rate, alone and beside strangers flooding big
// MESSAGEs from many addresses, with new callers' INVITEs from unknown addresses meanwhile:
// printed for each run, the server's requests answered 200 and 503 (and otherwise or not at
// all), the callers' INVITEs taken and refused, the flood's. With --rows, the rows of the
// system test instead (the far end of a call sending in and out of its dialog, a ringing
// caller's OPTIONS beside strangers, small MESSAGEs a slow user interface holds, the server's
// name in DNS trouble or with two addresses): for each, the server's 503s and 480s, the
// daemon's peak RssAnon and whether it lived, the callers taken and whether the next call
// rang (--seconds stretches each row; --row NAME runs one). A program that prints figures,
// not a timing; as root.
//
//   sip_known_peer_bench [--seconds S] [--rate N] [--strangers N] [--flood-rate N] [--callers N]
//                        [--program daemon/voipd]
//   sip_known_peer_bench --rows [--row NAME] [--seconds S] [--program daemon/voipd]
#include "tests/sip/KnownPeerLoad.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace load = orvik::test::load;

namespace {

// One run on a LAN of its own: 0, 1 without a LAN, 2 when the unit did not start.
int run_once(const load::Options& o, load::Figures& f) {
    orvik::test::UnitPeerLan lan;
    if (!lan.up("orvik-kpb", load::kNet)) {
        fprintf(stderr, "no LAN (run as root)\n");
        return 1;
    }
    std::string output;
    if (!load::run(lan, o, f, &output)) {
        fprintf(stderr, "the unit did not start:\n%s\n", output.substr(0, 2000).c_str());
        return 2;
    }
    return 0;
}

int run(const load::Options& o) {
    load::Figures f;
    if (int failed = run_once(o, f)) return failed;
    printf("%s: server %d/s for %d s beside %d strangers (%d/s each, %zu B) and %d callers: server sent %d, "
           "200 %d, 503 %d, 480 %d, other %d, unanswered %d; callers %d, taken %d, 503 %d, unanswered %d; flood sent %d, "
           "200 %d, 503 %d; daemon %s\n",
           o.program.c_str(), o.rate, o.seconds, o.strangers, o.flood_rate, o.flood_size, o.callers, f.server_sent,
           f.server_ok, f.server_busy, f.server_refused, f.server_other, f.server_unanswered, f.callers, f.callers_answered,
           f.callers_busy, f.callers_unanswered, f.flood_sent.load(), f.flood_ok.load(), f.flood_busy.load(),
           f.unit_lived ? "lived" : "ended");
    fflush(stdout);
    return f.unit_lived ? 0 : 2;
}

int run_rows(const std::string& only, int seconds, const std::string& program) {
    int status = 0;
    for (load::Row& r : load::rows()) {
        if (!only.empty() && r.name != only) continue;
        load::Options& o = r.options;
        if (seconds) o.seconds = seconds;
        o.program = program;
        load::Figures f;
        if (int failed = run_once(o, f)) {
            if (failed == 1) return 1;
            status = 2;
            continue;
        }
        printf("%-40s %3d s: server sent %4d, 200 %4d, 503 %4d, 480 %4d, unanswered %3d; RssAnon idle %6ld kB, "
               "peak %6ld kB; daemon %s; callers %d taken of %d; far end sent %5d, next call %s; DNS asked in "
               "trouble %d\n",
               r.name.c_str(), o.seconds, f.server_sent, f.server_ok, f.server_busy, f.server_refused,
               f.server_unanswered, f.rss_idle_kb, f.rss_peak_kb, f.unit_lived ? "lived" : "ended",
               f.callers_answered, f.callers, f.far_sent.load(),
               o.far == load::Far::none ? "-" : f.next_call_taken ? "taken" : "not taken", f.dns_asked_in_trouble);
        fflush(stdout);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    load::Options o;
    o.seconds = 60;
    bool rows = false;
    int row_seconds = 0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--seconds" && more) o.seconds = row_seconds = atoi(argv[++i]);
        else if (a == "--rate" && more) o.rate = atoi(argv[++i]);
        else if (a == "--strangers" && more) o.strangers = atoi(argv[++i]);
        else if (a == "--flood-rate" && more) o.flood_rate = atoi(argv[++i]);
        else if (a == "--callers" && more) o.callers = atoi(argv[++i]);
        else if (a == "--program" && more) o.program = argv[++i];
        else if (a == "--rows") rows = true;
        else if (a == "--row" && more) only = argv[++i];
        else {
            fprintf(stderr,
                    "usage: %s [--seconds S] [--rate N] [--strangers N] [--flood-rate N] [--callers N] "
                    "[--program daemon/voipd]\n       %s --rows [--row NAME] [--seconds S] [--program daemon/voipd]\n",
                    argv[0], argv[0]);
            return 2;
        }
    }
    if (rows) return run_rows(only, row_seconds, o.program);
    if (o.rate < 1 || o.seconds < 1 || o.strangers < 0 || o.strangers > 90 || o.callers < 0 || o.callers > 50 ||
        o.flood_rate < 1) {
        fprintf(stderr, "out of range\n");
        return 2;
    }
    return run(o);
}
