/*
 * Runs the fake-ui program as a child, with a record file, a script file and an output file in its
 * own temporary directory. Tests change its answers by replacing the script. They read its
 * requests back by parsing the record file, one JSON object per line.
 */
#include "tests/harness/FakeUi.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <sstream>

namespace orvik::test {

FakeUi::FakeUi(std::vector<int> extra_ports) : extra_ports_(std::move(extra_ports)) {}

FakeUi::~FakeUi() { stop(); }

bool FakeUi::start(std::chrono::milliseconds timeout) {
    // Each extra port adds a pair of arguments, so ports {9804} append --port 9804.
    std::vector<std::string> argv{build_path("tools/fake-ui"), "--record", record_file(), "--script",
                                  script_file()};
    for (int port : extra_ports_) {
        argv.push_back("--port");
        argv.push_back(std::to_string(port));
    }
    if (!process_.start(argv, output_file())) return false;
    // Stops waiting as soon as the ready line appears or the child has exited; the running check
    // after it turns an early exit or a time-out into false.
    return wait_until(
        [this] {
            return read_file(output_file()).find("fake-ui ready") != std::string::npos || !process_.running();
        },
        timeout) &&
           process_.running();
}

void FakeUi::stop() {
    if (process_.pid() > 0) process_.stop();
}

bool FakeUi::set_script(const std::string& rules) {
    // Written beside and renamed, so fake-ui never reads half a script.
    std::string tmp = dir_.file("script.tmp" + std::to_string(++script_seq_));
    if (!write_file(tmp, rules)) return false;
    return std::rename(tmp.c_str(), script_file().c_str()) == 0;
}

std::vector<FakeUiRequest> read_fake_ui_record(const std::string& file) {
    std::vector<FakeUiRequest> out;
    std::istringstream lines(read_file(file));
    std::string line;
    while (std::getline(lines, line)) {
        cJSON* obj = cJSON_Parse(line.c_str());
        if (!obj) continue;  // a line still being written
        FakeUiRequest req;
        const cJSON* path = cJSON_GetObjectItemCaseSensitive(obj, "path");
        const cJSON* body = cJSON_GetObjectItemCaseSensitive(obj, "body");
        // A line without a string path keeps an empty path, so it matches no non-empty path a test
        // asks for.
        if (cJSON_IsString(path)) req.path = path->valuestring;
        if (cJSON_IsString(body)) {
            req.body = body->valuestring;
            req.has_body = true;
        }
        out.push_back(std::move(req));
        cJSON_Delete(obj);
    }
    return out;
}

std::vector<FakeUiRequest> FakeUi::requests() const { return read_fake_ui_record(record_file()); }

std::vector<std::string> FakeUi::bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (const FakeUiRequest& req : requests())
        if (req.path == path) out.push_back(req.body);
    return out;
}

std::vector<std::string> FakeUi::wait_for(const std::string& path, std::chrono::milliseconds timeout,
                                          size_t count) const {
    std::vector<std::string> found;
    wait_until(
        [&] {
            // Re-reads and re-parses the whole record on each poll, so found holds the latest full
            // list whether or not count is reached.
            found = bodies(path);
            return found.size() >= count;
        },
        timeout);
    return found;
}

void FakeUi::clear() { write_file(record_file(), ""); }

}  // namespace orvik::test
