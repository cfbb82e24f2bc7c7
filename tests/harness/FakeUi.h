// Drives the fake-ui program from a test: starts it in the test's network namespace,
// sets its answers and reads the requests it recorded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/harness/TestSupport.h"

namespace orvik::test {

struct FakeUiRequest {
    std::string path;
    std::string body;
    bool has_body = false;  // false when the datagram had no "\r\n\r\n"
};

// The requests a fake-ui record file (JSON lines) holds so far, in arrival order.
std::vector<FakeUiRequest> read_fake_ui_record(const std::string& file);

class FakeUi {
public:
    // extra_ports: service ports besides 9801 ("/ui"), e.g. 9804 for "/media".
    explicit FakeUi(std::vector<int> extra_ports = {});
    ~FakeUi();
    FakeUi(const FakeUi&) = delete;
    FakeUi& operator=(const FakeUi&) = delete;

    // Starts the program and waits until its ports are bound.
    bool start(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void stop();
    bool running() { return process_.running(); }

    // Replaces the answer rules (one per line, see tools/fake_ui.cpp); takes effect with
    // the next request.
    bool set_script(const std::string& rules);

    // Every request recorded since the start (or the last clear), oldest first.
    std::vector<FakeUiRequest> requests() const;
    // Bodies of the recorded requests to path.
    std::vector<std::string> bodies(const std::string& path) const;
    // Waits until at least count requests to path are recorded; returns their bodies
    // (fewer than count on time-out).
    std::vector<std::string> wait_for(const std::string& path, std::chrono::milliseconds timeout,
                                      size_t count = 1) const;
    void clear();

    std::string record_file() const { return dir_.file("record.jsonl"); }
    std::string script_file() const { return dir_.file("script.txt"); }
    std::string output_file() const { return dir_.file("fake-ui.out"); }

private:
    TempDir dir_;
    std::vector<int> extra_ports_;
    Process process_;
    int script_seq_ = 0;
};

}  // namespace orvik::test
