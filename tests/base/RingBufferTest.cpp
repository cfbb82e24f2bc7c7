/*
 * Exercises ring_buffer through its public counters used, rpos and wpos. Writes and reads move all
 * or nothing, so a short buffer or short contents give 0 and change no state. peek copies the same
 * bytes as read without consuming them, and records that wrap past the end come back whole. clear
 * and resize drop all contents. One writer thread and one reader thread can share a buffer without
 * tearing records. The last tests check that scoped_lock holds its mutex for exactly its scope,
 * exceptions included, and ignores a null mutex.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/ring_buffer.h"
#include "base/scoped_lock.h"

namespace {

// The values count upward from start. Because the iota runs on uint8_t, they wrap at 256.
std::vector<uint8_t> bytes(int n, int start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), static_cast<uint8_t>(start));
    return v;
}

TEST(RingBuffer, CapacityIsAllOrNothing) {
    ring_buffer rb(8);
    auto nine = bytes(9);
    // Nine bytes into eight of capacity are refused outright, and nothing is stored.
    EXPECT_EQ(0, rb.write(nine.data(), 9));
    EXPECT_EQ(0, rb.used);
    EXPECT_EQ(8, rb.write(nine.data(), 8));  // fills it exactly
    // An exact fill brings wpos back around to 0, and the full buffer then refuses even one byte.
    EXPECT_EQ(0, rb.wpos);
    EXPECT_EQ(0, rb.write(nine.data(), 1));
    uint8_t out[9] = {};
    EXPECT_EQ(8, rb.read(out, 8));
    EXPECT_EQ(0, memcmp(out, nine.data(), 8));
    EXPECT_EQ(0, rb.rpos);
}

TEST(RingBuffer, RecordsStraddlingTheEndComeBackWhole) {
    // Every start offset, every length: a record read back equals the one written.
    for (int offset = 0; offset < 10; offset++) {
        for (int len = 1; len <= 10; len++) {
            ring_buffer rb(10);
            auto pad = bytes(offset, 100);
            uint8_t sink[10];
            // Writing and reading offset bytes moves both rpos and wpos to offset, so the record
            // starts there. For example, offset 7 and len 5 occupy slots 7, 8, 9, 0 and 1. An
            // offset of 0 is a zero-length write, which returns 0.
            ASSERT_EQ(offset ? offset : 0, rb.write(pad.data(), offset));
            ASSERT_EQ(offset ? offset : 0, rb.read(sink, offset));
            // The start value depends on the offset, so a record left over from a wrong position
            // would not compare equal.
            auto rec = bytes(len, offset * 16);
            ASSERT_EQ(len, rb.write(rec.data(), len)) << offset << "/" << len;
            uint8_t peeked[10] = {}, out[10] = {};
            ASSERT_EQ(len, rb.peek(peeked, len));
            ASSERT_EQ(len, rb.read(out, len));
            EXPECT_EQ(0, memcmp(peeked, rec.data(), len)) << offset << "/" << len;
            EXPECT_EQ(0, memcmp(out, rec.data(), len)) << offset << "/" << len;
            EXPECT_EQ(0, rb.used);
            EXPECT_EQ(rb.rpos, rb.wpos);
        }
    }
}

TEST(RingBuffer, ShortReadsTakeNothing) {
    ring_buffer rb(16);
    auto five = bytes(5);
    ASSERT_EQ(5, rb.write(five.data(), 5));
    uint8_t out[16];
    // Asking for 6 bytes when only 5 are held gives 0 from both read and peek, and all 5 stay in
    // the buffer.
    EXPECT_EQ(0, rb.read(out, 6));
    EXPECT_EQ(0, rb.peek(out, 6));
    EXPECT_EQ(5, rb.used);
    EXPECT_EQ(0, rb.read(out, 0));
    EXPECT_EQ(0, rb.write(five.data(), 0));
    // A negative length is treated like zero: nothing is copied and 0 is returned.
    EXPECT_EQ(0, rb.write(five.data(), -1));
    EXPECT_EQ(0, rb.read(out, -1));
    EXPECT_EQ(5, rb.read(out, 5));
    EXPECT_EQ(0, memcmp(out, five.data(), 5));
}

TEST(RingBuffer, ClearAndResizeDiscardContents) {
    ring_buffer rb(16);
    auto data = bytes(12);
    uint8_t out[32];
    ASSERT_EQ(12, rb.write(data.data(), 12));
    rb.clear();
    EXPECT_EQ(0, rb.read(out, 1));
    EXPECT_EQ(16, rb.write(bytes(16).data(), 16));

    // Resizing drops the 16 bytes held, and the new capacity of 32 can be filled at once.
    rb.resize(32);
    EXPECT_EQ(0, rb.used);
    EXPECT_EQ(0, rb.read(out, 1));
    EXPECT_EQ(32, rb.write(bytes(32).data(), 32));

    rb.resize(0);  // no storage: nothing fits
    EXPECT_EQ(0, rb.write(data.data(), 1));
}

// Seven does not divide 64, so successive records start at every offset of the storage and keep
// splitting across the end. Each record is a 4-byte sequence number plus three copies of i*3 mod
// 256, so any torn or reordered record adds to bad.
TEST(RingBuffer, OneWriterOneReaderKeepRecordsWhole) {
    // Records of 7 bytes through 64 bytes of storage: records wrap at every position.
    constexpr int kRecords = 20000;
    ring_buffer rb(64);
    std::thread writer([&] {
        for (int i = 0; i < kRecords;) {
            uint8_t rec[7];
            memcpy(rec, &i, 4);
            rec[4] = rec[5] = rec[6] = static_cast<uint8_t>(i * 3);
            // A full buffer refuses the whole record, and the writer yields and retries the same
            // i.
            if (rb.write(rec, 7) == 7) i++;
            else std::this_thread::yield();
        }
    });
    int bad = 0;
    for (int i = 0; i < kRecords;) {
        uint8_t rec[7];
        if (rb.read(rec, 7) != 7) {
            std::this_thread::yield();
            continue;
        }
        int seq;
        memcpy(&seq, rec, 4);
        uint8_t tag = static_cast<uint8_t>(i * 3);
        if (seq != i || rec[4] != tag || rec[5] != tag || rec[6] != tag) bad++;
        i++;
    }
    writer.join();
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, rb.used);
}

TEST(ScopedLock, HoldsTheMutexForTheBlock) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        scoped_lock lock(&m);
        // The default mutex is not recursive, so a trylock from the owning thread returns EBUSY
        // while the lock is held.
        EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
    }
    ASSERT_EQ(0, pthread_mutex_trylock(&m));
    pthread_mutex_unlock(&m);

    try {
        // Unwinding from the throw must run the destructor and release the mutex.
        scoped_lock lock(&m);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(0, pthread_mutex_trylock(&m));
    pthread_mutex_unlock(&m);
}

TEST(ScopedLock, NullMutexDoesNothing) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    { scoped_lock lock(nullptr); }
    // Still held by us: the NULL lock neither took nor released anything.
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
    pthread_mutex_unlock(&m);
}

}  // namespace
