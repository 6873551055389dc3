#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>
#include <vector>

#include "wire/wire.h"

namespace velloro {
namespace {

using Messages = QList<Bytes>;

Bytes hex(const char *text)
{
    return Bytes::fromHex(text);
}

Bytes framed(const Bytes &payload)
{
    return Wire::frame(payload).value();
}

struct FrameCase {
    Bytes payload;
    const char *expectedStart;  // hex
    qsizetype expectedSize;
};

TEST(WireFrame, GoldenFrames)
{
    const FrameCase cases[] = {
        {Bytes(), "00000000", 4},
        {hex("616263"), "00000003616263", 7},
        {Bytes(300, 'x'), "0000012c7878", 304},
        {Bytes(65536, '\0'), "0001000000", 65540},
        {hex("00000000"), "0000000400000000",
         8},  // a payload that looks like a frame is just bytes
    };
    for (const FrameCase &c : cases) {
        const Bytes frame = framed(c.payload);
        EXPECT_EQ(frame.size(), c.expectedSize);
        EXPECT_TRUE(frame.startsWith(hex(c.expectedStart))) << frame.left(8).toHex().constData();
        EXPECT_EQ(frame.mid(4), c.payload);
    }
}

// A payload beyond the 32-bit length field gets no frame at all. The
// payload's pages are reserved, never touched, so this costs no memory.
TEST(WireFrame, RefusesPayloadBeyondTheLengthField)
{
    const std::size_t size = std::size_t(Wire::maxPayload) + 1;
    void *pages =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED)
        GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    const Bytes huge = Bytes::fromRawData(static_cast<const char *>(pages), qsizetype(size));
    EXPECT_EQ(Wire::frame(huge), std::nullopt);
    munmap(pages, size);
}

// Chunks fed one after another, with what each call returns and what the
// reassembler holds afterwards.
struct FeedStep {
    const char *chunk;  // hex
    std::vector<const char *> messages;  // hex each
    qsizetype buffered;
};

struct FeedCase {
    const char *name;
    std::vector<FeedStep> steps;
};

void PrintTo(const FeedCase &c, std::ostream *os)
{
    *os << c.name;
}

class WireFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(WireFeed, ReturnsCompletedMessagesInOrder)
{
    Wire::Reassembler reassembler;
    int call = 0;
    for (const FeedStep &step : GetParam().steps) {
        Messages expected;
        for (const char *message : step.messages)
            expected.append(hex(message));
        EXPECT_EQ(reassembler.feed(hex(step.chunk)), expected) << "call " << call;
        EXPECT_EQ(reassembler.buffered(), step.buffered) << "call " << call;
        ++call;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Golden, WireFeed,
    ::testing::Values(
        FeedCase{"empty_chunk", {{"", {}, 0}}}, FeedCase{"empty_message", {{"00000000", {""}, 0}}},
        FeedCase{"two_frames_and_a_tail",
                 {{"000000026869"
                   "00000000"
                   "0000",
                   {"6869", ""},
                   2}}},
        FeedCase{"length_field_split",
                 {{"0000", {}, 2}, {"0003", {}, 4}, {"6162", {}, 6}, {"63", {"616263"}, 0}}},
        FeedCase{"short_payload_then_rest_with_next_frame",
                 {{"00000005616263", {}, 7},
                  {"6465"
                   "000000017a",
                   {"6162636465", "7a"},
                   0}}},
        FeedCase{"empty_chunks_between",
                 {{"00", {}, 1}, {"", {}, 1}, {"000001ff", {"ff"}, 0}, {"", {}, 0}}},
        FeedCase{"huge_declared_length_waits",
                 {{"ffffffff", {}, 4}, {"0102030405", {}, 9}, {"00000000", {}, 13}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A sequence of messages whose frames cover the interesting shapes: empty,
// one byte, a length field of four non-zero bytes' worth, bytes that look
// like length fields.
Messages sampleMessages()
{
    Bytes longer(300, '\0');
    for (int i = 0; i < longer.size(); ++i)
        longer[i] = char(i * 7);
    return {Bytes(), hex("ff"), hex("00000000"), longer, Bytes("abc"), Bytes()};
}

Bytes streamOf(const Messages &messages)
{
    Bytes stream;
    for (const Bytes &message : messages)
        stream += framed(message);
    return stream;
}

// Cutting the stream into three chunks at every pair of byte positions gives
// back exactly the sequence, each message in the call that delivers its
// frame's last byte.
TEST(WireReassembler, EveryTwoCutsGiveBackTheSequence)
{
    const Messages messages = sampleMessages();
    const Bytes stream = streamOf(messages);
    std::vector<qsizetype> frameEnds;
    for (qsizetype end = 0; const Bytes &message : messages)
        frameEnds.push_back(end += 4 + message.size());

    for (qsizetype first = 0; first <= stream.size(); ++first) {
        for (qsizetype second = first; second <= stream.size(); ++second) {
            Wire::Reassembler reassembler;
            const qsizetype cuts[] = {0, first, second, stream.size()};
            std::size_t next = 0;
            for (int piece = 0; piece < 3; ++piece) {
                const Messages got =
                    reassembler.feed(stream.mid(cuts[piece], cuts[piece + 1] - cuts[piece]));
                Messages expected;
                while (next < frameEnds.size() && frameEnds[next] <= cuts[piece + 1])
                    expected.append(messages[next++]);
                ASSERT_EQ(got, expected) << "cuts at " << first << " and " << second;
            }
            ASSERT_EQ(reassembler.buffered(), 0);
        }
    }
}

TEST(WireReassembler, OneBytePerChunk)
{
    const Messages messages = sampleMessages();
    const Bytes stream = streamOf(messages);
    Wire::Reassembler reassembler;
    Messages got;
    qsizetype frameEnd = 4 + messages[0].size();
    for (qsizetype i = 0; i < stream.size(); ++i) {
        const Messages returned = reassembler.feed(stream.mid(i, 1));
        if (i + 1 == frameEnd) {
            ASSERT_EQ(returned.size(), 1) << "byte " << i;
            got += returned;
            if (got.size() < messages.size())
                frameEnd += 4 + messages[got.size()].size();
        } else {
            ASSERT_TRUE(returned.isEmpty()) << "byte " << i;
        }
    }
    EXPECT_EQ(got, messages);
}

TEST(WireReassembler, WholeSequenceInOneChunk)
{
    Wire::Reassembler reassembler;
    EXPECT_EQ(reassembler.feed(streamOf(sampleMessages())), sampleMessages());
    EXPECT_EQ(reassembler.buffered(), 0);
}

// A length that never arrives holds every later byte; only reset() brings
// the stream back to a frame boundary.
TEST(WireReassembler, UnreachedLengthWaitsUntilReset)
{
    Wire::Reassembler reassembler;
    EXPECT_TRUE(reassembler.feed(hex("ffffffff")).isEmpty());
    const Bytes frames = streamOf(sampleMessages());
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(reassembler.feed(frames).isEmpty());
    EXPECT_EQ(reassembler.buffered(), 4 + 1000 * frames.size());

    reassembler.reset();
    EXPECT_EQ(reassembler.buffered(), 0);
    EXPECT_EQ(reassembler.feed(framed("abc")), Messages{"abc"});
}

TEST(WireReassembler, ResetMidFrameStartsAFreshLengthField)
{
    for (const char *partial : {"00", "000000", "00000005", "000000056162"}) {
        Wire::Reassembler reassembler;
        EXPECT_TRUE(reassembler.feed(hex(partial)).isEmpty());
        reassembler.reset();
        EXPECT_EQ(reassembler.feed(hex("00000002"
                                       "6869"
                                       "000000")),
                  Messages{"hi"})
            << partial;
        EXPECT_EQ(reassembler.buffered(), 3);
    }
}

// Messages stay intact while the reassembler goes on: each is an owned copy,
// not a view into storage that later feeds move or free.
TEST(WireReassembler, ReturnedMessagesOutliveLaterFeeds)
{
    Wire::Reassembler reassembler;
    const Bytes big(100'000, 'b');
    Bytes chunk = framed("first") + framed(big).left(1000);
    Messages held = reassembler.feed(chunk);
    chunk.fill('x');  // the caller reuses its chunk
    held += reassembler.feed(framed(big).mid(1000));
    reassembler.feed(hex("0000"));
    reassembler.reset();
    EXPECT_EQ(held, (Messages{"first", big}));
}

}  // namespace
}  // namespace velloro
