/*
 * Checks the frame format from both ends: an 8-byte header, holding the length and a check value,
 * then the payload. The reader tests build frames with header and frame, push them through feed in
 * chosen blocks and compare what the reader reports and hands out. checkHeader gives the payload
 * length, -1 while the header is incomplete and -2 when it is corrupt. The WriteRequest tests
 * cover the sending side, where a bad length is refused in the constructor.
 */
#include "uvcomms/frames/FrameReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"
#include "uvcomms/frames/FrameCheck.h"
#include "uvcomms/frames/Requests.h"

namespace bw::bm::uvcomms {
namespace {

std::string header(std::uint32_t length) {
    const auto h = makeFrameHeader(length);
    return std::string(h.data(), h.size());
}

std::string frame(const std::string& payload) { return header(static_cast<std::uint32_t>(payload.size())) + payload; }

// The block is exactly as long as the bytes and its ownership passes to the reader, so each call
// adds one separate block.
void feed(FrameReader& reader, const std::string& bytes) {
    auto block = std::make_unique<char[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    reader.append(std::move(block), bytes.size());
}

// Plug-ins compute the same values: these must never change.
TEST(FrameCheck, ValuesArePinned) {
    const std::pair<std::uint32_t, std::uint32_t> pinned[] = {
        {1, 667178980u},      {8, 106899294u},        {255, 878857647u},
        {65536, 1862947793u}, {16777216, 213247964u}, {4294967294u, 893674532u},
    };
    for (const auto& [length, check] : pinned) EXPECT_EQ(frameCheckValue(length), check) << length;
}

TEST(FrameCheck, HeaderIsLittleEndianLengthThenCheck) {
    // Four different bytes, so that a swap in the byte order changes the result.
    const auto h = makeFrameHeader(0x01020304u);
    const std::uint32_t check = frameCheckValue(0x01020304u);
    const unsigned char expected[8] = {
        0x04,
        0x03,
        0x02,
        0x01,
        static_cast<unsigned char>(check),
        static_cast<unsigned char>(check >> 8),
        static_cast<unsigned char>(check >> 16),
        static_cast<unsigned char>(check >> 24),
    };
    EXPECT_EQ(std::memcmp(h.data(), expected, 8), 0);
}

struct SplitCase {
    const char* name;
    std::string stream;
    std::vector<std::size_t> blocks;  // sizes; the rest of the stream comes as a last block
    // Each message with the index of the block after which it became whole.
    std::vector<std::pair<std::string, std::size_t>> expected;
};

TEST(FrameReader, FindsWholeFramesWhateverTheBlockSplit) {
    const std::string two = frame("hello") + frame("world!");
    // The two frames take 13 and 14 bytes, 27 in all. 26 one-byte blocks are listed here and the
    // loop adds the last one, so "hello" is whole after block 12 and "world!" after block 26,
    // counting from 0.
    std::vector<std::size_t> bytewise(two.size() - 1, 1);
    // In "header split 5 + 3" the first block ends inside the header. The second brings its last 3
    // bytes and the 5 of "hello", so that frame is whole after block 1, and the other 14 bytes
    // follow as block 2.
    const SplitCase cases[] = {
        {"one byte per block", two, bytewise, {{"hello", 12}, {"world!", 26}}},
        {"header split 5 + 3", two, {5, 3 + 5}, {{"hello", 1}, {"world!", 2}}},
        {"two frames in one block", two, {}, {{"hello", 0}, {"world!", 0}}},
        {"a frame and part of the next", two, {13 + 4}, {{"hello", 0}, {"world!", 1}}},
        {"one-byte payload", frame("x"), {8}, {{"x", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        std::vector<std::pair<std::string, std::size_t>> got;
        std::size_t at = 0;
        std::vector<std::size_t> sizes = c.blocks;
        std::size_t sum = 0;
        for (auto s : sizes) sum += s;
        if (sum < c.stream.size()) sizes.push_back(c.stream.size() - sum);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            feed(reader, c.stream.substr(at, sizes[i]));
            at += sizes[i];
            // One block can complete several frames, so the reader is drained before the next
            // block comes; i then names the block that completed each message.
            while (reader.state() == FrameReader::kWhole) {
                auto [payload, state] = reader.takeMessage();
                EXPECT_EQ(state, FrameReader::kWhole);
                got.emplace_back(payload, i);
            }
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(reader.state(), FrameReader::kNeedMore);
        EXPECT_EQ(reader.queuedBytes(), 0u);
        EXPECT_EQ(reader.checkHeader(), -1);
    }
}

TEST(FrameReader, CheckHeaderConsumesAcrossBlocks) {
    FrameReader reader;
    const std::string f = frame("abc");
    feed(reader, f.substr(0, 3));
    // With true, a complete header is removed from the queue. Three bytes are too few, so nothing
    // is taken. Six more make 9, less 8 for the header leaves 1, and the last 2 complete the 3
    // bytes of "abc".
    EXPECT_EQ(reader.checkHeader(true), -1);
    EXPECT_EQ(reader.queuedBytes(), 3u);
    feed(reader, f.substr(3, 6));
    EXPECT_EQ(reader.checkHeader(true), 3);
    EXPECT_EQ(reader.queuedBytes(), 1u);
    feed(reader, f.substr(9));
    EXPECT_EQ(reader.queuedBytes(), 3u);
}

TEST(FrameReader, CorruptHeadersAreReportedAndLeftQueued) {
    std::string offByOne = header(5);
    // Byte 4 is the lowest byte of the check value, so the length still reads 5 and only the check
    // is wrong.
    offByOne[4] = static_cast<char>(offByOne[4] + 1);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"check value off by one", offByOne + "hello"},
        {"length above the cap", header(static_cast<std::uint32_t>(kMaxFrameLength + 1))},
        {"largest length", header(std::numeric_limits<std::uint32_t>::max())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        feed(reader, frame("before"));
        feed(reader, c.bytes);
        // A good frame ahead of the bad header is still delivered. The corruption shows once that
        // header is at the front, and asking again or trying to take a message removes none of its
        // bytes.
        EXPECT_EQ(reader.takeMessage(), std::make_pair(std::string("before"), FrameReader::kWhole));
        EXPECT_EQ(reader.checkHeader(), -2);
        EXPECT_EQ(reader.state(), FrameReader::kCorrupt);
        EXPECT_EQ(reader.takeMessage(), std::make_pair(std::string(), FrameReader::kCorrupt));
        EXPECT_EQ(reader.queuedBytes(), c.bytes.size());
    }
}

TEST(FrameReader, LengthAtTheCapWaitsForItsBytes) {
    FrameReader reader;
    // A length equal to the cap is valid, so the reader waits instead of reporting corruption. The
    // 15 queued bytes are 8 of header and 7 of "partial".
    feed(reader, header(static_cast<std::uint32_t>(kMaxFrameLength)) + "partial");
    EXPECT_EQ(reader.checkHeader(), static_cast<std::int64_t>(kMaxFrameLength));
    EXPECT_EQ(reader.state(), FrameReader::kNeedMore);
    EXPECT_EQ(reader.takeMessage(), std::make_pair(std::string(), FrameReader::kNeedMore));
    EXPECT_EQ(reader.queuedBytes(), 15u);
}

TEST(WriteRequest, PayloadLengthLimits) {
    const std::string zero = "Zero length messages are not allowed";
    const std::string cap = "Message length exceeds the 16 MiB frame limit";
    const std::string wide = "Message length exceeds the 32-bit limit";
    // 0xFFFFFFFF exceeds both limits but must get the 32-bit text, while 0xFFFFFFFE still gets the
    // 16 MiB one. Only lengths are passed, so no huge payload is allocated.
    const std::pair<std::size_t, std::string> cases[] = {
        {0, zero},
        {1, "no failure"},
        {kMaxFrameLength, "no failure"},
        {kMaxFrameLength + 1, cap},
        {std::size_t{0xFFFFFFFEu}, cap},
        {std::size_t{0xFFFFFFFFu}, wide},
        {std::size_t{1} << 40, wide},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bw::test::failureOf([&] { dt::checkPayloadLength(c.first); }), c.second) << c.first;
    }
}

TEST(WriteRequest, BuildsTheHeaderOrRefusesBeforeQueueing) {
    int completions = 0;
    auto count = [&](std::error_code) { ++completions; };
    EXPECT_EQ(bw::test::failureOf([&] { dt::WriteRequestImpl(3, "", count); }), "Zero length messages are not allowed");
    EXPECT_EQ(bw::test::failureOf([&] { dt::WriteRequestImpl(3, std::string(kMaxFrameLength + 1, 'x'), count); }),
              "Message length exceeds the 16 MiB frame limit");

    dt::WriteRequestImpl one(3, "x", count);
    EXPECT_EQ(one.connectionId(), 3u);
    EXPECT_EQ(std::string(one.header().data(), 8), header(1));
    EXPECT_EQ(std::string(one.payload(), one.payloadLength()), "x");
    // Neither the two refused requests nor building a valid one may call the completion.
    EXPECT_EQ(completions, 0);
    one.complete({});
    EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace bw::bm::uvcomms
