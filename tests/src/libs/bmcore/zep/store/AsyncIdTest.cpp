/*
 * Checks the 32-character async ids built from a time, a sequence number and a checksum, along
 * with the base-36 and CRC-32 helpers behind them. The tests slice ids at fixed offsets, so a
 * change to any field width breaks the two slicing helpers as well as the shape pattern. The
 * sequence counter is shared by the whole process, which is why its starting value is checked in a
 * child process.
 */
#include "bmcore/zep/store/AsyncId.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace zep = bw::bm::zep;

namespace {

// Offsets follow from the layout: "A:" fills 0-1, the time 2-15, a hyphen 16, the sequence 17-23,
// a hyphen 24 and the checksum 25-31.
std::string checksumField(const std::string& id) { return id.substr(25); }
std::string sequenceField(const std::string& id) { return id.substr(17, 7); }

}  // namespace

// Width is a minimum that pads with zeros and never truncates: 36 at width 1 still gives "10".
// Zero at width 0 must yield one digit, not an empty string.
TEST(ToBase36, Cases) {
    struct Case {
        std::uint64_t value;
        unsigned width;
        const char* expected;
    };
    const Case cases[] = {
        {0, 7, "0000000"},
        {0, 0, "0"},
        {35, 2, "0Z"},
        {36, 0, "10"},
        {36, 1, "10"},
        {4294967295u, 7, "1Z141Z3"},
        {UINT64_MAX, 0, "3W5E11264SGSF"},
        {UINT64_MAX, 14, "03W5E11264SGSF"},
        {1295, 3, "0ZZ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zep::toBase36(c.value, c.width), c.expected) << c.value << " width " << c.width;
}

TEST(AsyncId, FormatAndChecksumField) {
    const std::regex shape("A:[0-9A-Z]{14}-[0-9A-Z]{7}-[0-9A-Z]{7}");
    struct Case {
        std::uint32_t checksum;
        const char* tail;
    };
    const Case cases[] = {{0, "-0000000"}, {0xFFFFFFFFu, "-1Z141Z3"}, {36, "-0000010"}};
    for (const auto& c : cases) {
        const auto id = zep::makeAsyncId(c.checksum);
        EXPECT_EQ(id.size(), 32u) << id;
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        // Starting at 24 takes in the hyphen, so the tail also proves where the checksum begins.
        EXPECT_EQ(id.substr(24), c.tail) << id;
    }
}

TEST(AsyncId, LaterIdsSortAfterEarlierAndTimeIsNow) {
    const auto before =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto first = zep::makeAsyncId(7);
    const auto second = zep::makeAsyncId(7);
    // Plain string comparison works because the fields are zero-padded to a fixed width and digits
    // sort before capitals in ASCII. If both ids share a microsecond, the sequence decides.
    EXPECT_LT(first, second);
    EXPECT_NE(sequenceField(first), sequenceField(second));
    EXPECT_EQ(checksumField(first), checksumField(second));
    const auto micros = std::stoull(first.substr(2, 14), nullptr, 36);
    EXPECT_GE(micros, static_cast<std::uint64_t>(before));
    // The time field is in microseconds, so this allows 60 seconds between the two clock readings.
    EXPECT_LT(micros, static_cast<std::uint64_t>(before) + 60'000'000u);
}

TEST(AsyncId, IdsFromManyThreadsAreDistinct) {
    constexpr int threads = 4, perThread = 500;
    // Sized up front so each thread appends only to its own inner vector and no lock is needed;
    // the joins come before any reading.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&made, t] {
            for (int i = 0; i < perThread; ++i) made[t].push_back(zep::makeAsyncId(1));
        });
    for (auto& w : workers) w.join();
    // Only sequences are collected, since whole ids could differ by time alone and hide a repeated
    // number.
    std::set<std::string> sequences;
    for (const auto& list : made)
        for (const auto& id : list) sequences.insert(sequenceField(id));
    EXPECT_EQ(sequences.size(), static_cast<std::size_t>(threads * perThread));
}

// Runs in a fresh process, where no earlier test has advanced the counter. Exit code 0 means the
// first sequence was 1.
BM_TEST_CHILD(first_async_id) { return zep::makeAsyncId(0).substr(17, 8) == "0000001-" ? 0 : 1; }

TEST(AsyncId, FirstIdOfAProcessHasSequenceOne) {
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("first_async_id")), 0);
}

TEST(AsyncIdChecksum, Crc32KnownValues) {
    EXPECT_EQ(zep::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(zep::crc32(""), 0u);
    // Continuing from a previous value equals one pass over the joined bytes.
    EXPECT_EQ(zep::crc32("6789", zep::crc32("12345")), 0xCBF43926u);
}

TEST(AsyncIdChecksum, EachRequestSubject) {
    // Lays out the id least significant byte first. Casting to unsigned keeps the shift well
    // defined for negatives: -2 becomes FE followed by seven FF bytes.
    auto le8 = [](std::int64_t v) {
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
        return bytes;
    };
    struct Case {
        const char* what;
        std::uint32_t actual;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"package only", zep::packageChecksum("pkg.a", std::nullopt), zep::crc32("pkg.a")},
        {"package and revision", zep::packageChecksum("pkg.a", std::string("rev9")), zep::crc32("pkg.arev9")},
        {"empty revision is absent", zep::packageChecksum("pkg.a", std::string()), zep::crc32("pkg.a")},
        {"instance", zep::instanceChecksum(0x0102030405060708), zep::crc32(le8(0x0102030405060708))},
        {"negative instance", zep::instanceChecksum(-2), zep::crc32(le8(-2))},
        {"instance and revision", zep::instanceChecksum(42, std::string("r1")), zep::crc32(le8(42) + "r1")},
        {"instance, empty revision", zep::instanceChecksum(42, std::string()), zep::crc32(le8(42))},
        {"rollback subject", zep::crc32("Rollback"), zep::crc32(std::string("Rollback", 8))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
    // The little-endian layout matters: the same id big-endian gives another value.
    EXPECT_NE(zep::instanceChecksum(1), zep::crc32(std::string("\0\0\0\0\0\0\0\1", 8)));

    // Ties the id builders to the checksum rules above: the last field is the subject's CRC in
    // seven base-36 digits.
    EXPECT_EQ(checksumField(zep::makeAsyncIdForPackage("pkg.a", std::string("rev9"))),
              zep::toBase36(zep::crc32("pkg.arev9"), 7));
    EXPECT_EQ(checksumField(zep::makeAsyncIdForInstance(42, std::string("r1"))),
              zep::toBase36(zep::crc32(le8(42) + "r1"), 7));
}
