/*
 * Tests a registry that maps threads to names and writes one crash line per caught signal to a log
 * file. Each test builds a ThreadNames on a log path in a temporary directory and registers names
 * from chosen threads with add. It then calls log_signal and reads the file back, checking the
 * local timestamp, name, numeric thread id, signal number and strsignal text. Other tests check
 * the stderr line printed on registration, when an existing log is started afresh, an unopenable
 * log, the cut system name, lookup while threads register, and registration after destruction.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <new>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadNames.h"
#include "tests/harness/TestSupport.h"

using orvik::test::read_file;
using orvik::test::TempDir;
using orvik::test::write_file;

namespace {

// Splits on '\n' without keeping the separators; a trailing newline adds no empty last line
// because the loop stops once pos reaches the end, and empty text yields no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// pthread_self as an unsigned long in decimal, the form the crash line is matched against.
std::string self_id() { return std::to_string((unsigned long)pthread_self()); }

}  // namespace

TEST(ThreadNames, CrashLineNamesTheFirstRegistrationOfTheThread) {
    TempDir dir;
    std::string log = dir.file("talk.txt");
    ThreadNames names(log.c_str());
    names.add("first_name");
    names.add("second_name");
    // Only one line is expected, and it must carry "first_name", so a later add on the same thread
    // does not replace the earlier name.
    names.log_signal(SIGTERM);
    std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 1u);
    // The whole line must match: bracketed stamp, name, bracketed id (group 1), then "caught
    // signal[15 " and the description (group 2).
    std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] first_name \[(\d+)\] caught signal\[15 (.*)\])");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    EXPECT_EQ(m[1].str(), self_id());
    EXPECT_EQ(m[2].str(), strsignal(SIGTERM));
}

TEST(ThreadNames, CrashLineCarriesTheLocalTime) {
    TempDir dir;
    std::string log = dir.file("talk.txt");
    ThreadNames names(log.c_str());
    time_t before = time(nullptr);
    names.log_signal(SIGSEGV);
    time_t after = time(nullptr);
    std::string text = read_file(log);
    // At least "[" plus the 19-character stamp plus "]" must be present before the substring is
    // taken.
    ASSERT_GT(text.size(), 21u);
    std::string stamp = text.substr(1, 19);
    bool matched = false;
    // The clock may tick between before and after, so every second in that span is accepted.
    for (time_t t = before; t <= after; ++t) {
        char want[32];
        struct tm tm_local;
        localtime_r(&t, &tm_local);
        strftime(want, sizeof(want), "%Y-%m-%d %H:%M:%S", &tm_local);
        matched = matched || stamp == want;
    }
    EXPECT_TRUE(matched) << stamp;
}

TEST(ThreadNames, UnregisteredThreadIsUnknown) {
    TempDir dir;
    std::string log = dir.file("talk.txt");
    ThreadNames names(log.c_str());
    // A name added on another thread does not name the main thread, so its crash line says
    // "unknown thread".
    std::thread other([&] { names.add("other_thread"); });
    other.join();
    names.log_signal(SIGABRT);
    std::string text = read_file(log);
    EXPECT_NE(text.find("] unknown thread [" + self_id() + "] caught signal[6 "), std::string::npos) << text;
}

TEST(ThreadNames, CrashLogIsStartedAfreshOnlyFromItsLimit) {
    struct Case {
        size_t existing;
        size_t lines_after;
    } cases[] = {{16384, 2}, {16385, 1}, {20000, 1}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        TempDir dir;
        std::string log = dir.file("talk.txt");
        if (c.existing) write_file(log, std::string(c.existing - 1, 'a') + "\n");
        ThreadNames names(log.c_str());
        names.add("t");
        names.log_signal(SIGINT);
        std::vector<std::string> lines = lines_of(read_file(log));
        ASSERT_EQ(lines.size(), c.lines_after);
        EXPECT_NE(lines.back().find("] t ["), std::string::npos);
        if (c.lines_after == 2) {
            // The kept line is unchanged, existing-1 characters long.
            EXPECT_EQ(lines[0].size(), c.existing - 1);
        }
    }
}

TEST(ThreadNames, UnopenableLogWritesNothing) {
    TempDir dir;
    // The parent directory does not exist, so the log cannot be created; log_signal must neither
    // print to stderr nor leave a file.
    std::string log = dir.file("missing-dir/talk.txt");
    ThreadNames names(log.c_str());
    names.add("t");
    testing::internal::CaptureStderr();
    names.log_signal(SIGTERM);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(log), "");
}

TEST(ThreadNames, RegistrationPrintsTheCount) {
    TempDir dir;
    ThreadNames names(dir.file("talk.txt").c_str());
    // Nine earlier registrations make the tenth print count 10, its name and a number.
    for (int i = 1; i < 10; ++i) names.add(("t" + std::to_string(i)).c_str());
    testing::internal::CaptureStderr();
    names.add("tenth");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("orvik_talk: 10 - tenth - \\d+\n"))) << err;
    EXPECT_EQ(names.count(), 10);
}

TEST(ThreadNames, LongNamesAreKeptWholeButCutForTheSystem) {
    TempDir dir;
    std::string log = dir.file("talk.txt");
    ThreadNames names(log.c_str());
    const char* name = "sys_media_player_thread";
    std::string system_name;
    std::thread t([&] {
        names.add(name);
        set_thread_system_name(name);
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        system_name = buf;
        names.log_signal(SIGTERM);
    });
    t.join();
    // The system name keeps the first 15 characters, while the registry keeps the whole name for
    // the crash line.
    EXPECT_EQ(system_name, "sys_media_playe");
    EXPECT_NE(read_file(log).find("] sys_media_player_thread ["), std::string::npos);
}

TEST(ThreadNames, LookupStaysConsistentWhileThreadsRegister) {
    TempDir dir;
    ThreadNames names(dir.file("talk.txt").c_str());
    names.add("main");
    std::atomic<bool> stop{false};
    // The reader thread never registers, so every lookup from it must return null however many
    // entries the writers add.
    std::thread reader([&] {
        // What the signal handler does: walk the list without the mutex.
        while (!stop) ASSERT_STREQ(names.find(pthread_self()), nullptr);
    });
    std::vector<std::thread> writers;
    testing::internal::CaptureStderr();
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) names.add(("w" + std::to_string(w)).c_str());
            EXPECT_STREQ(names.find(pthread_self()), ("w" + std::to_string(w)).c_str());
        });
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    testing::internal::GetCapturedStderr();
    // 8 writers times 50 adds plus "main" gives 401: each add counts even when the thread already
    // has a name, and find still returns its first one.
    EXPECT_EQ(names.count(), 401);
    EXPECT_STREQ(names.find(pthread_self()), "main");
}

// The daemon ends with exit(), which destroys the registry while worker threads may still be
// starting; a late registration must find the registry closed, not its freed entries.
TEST(ThreadNames, RegistrationAfterDestructionIsIgnored) {
    // Static storage keeps the object's memory after the explicit destructor call, so the late add
    // and the reads below reach that memory.
    alignas(ThreadNames) static unsigned char storage[sizeof(ThreadNames)];
    auto* names = new (storage) ThreadNames("/nonexistent/talk.txt");
    names->add("first_thread");
    names->~ThreadNames();
    std::thread late([names] { names->add("late_thread"); });
    late.join();
    EXPECT_EQ(0, names->count());
    EXPECT_EQ(nullptr, names->find(pthread_self()));
}
