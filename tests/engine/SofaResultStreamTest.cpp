/*
 * Checks the byte stream that carries a SOFA load result by writing results to memory, damaging
 * them where needed and reading them back. encode collects what sofaresult::write emits, poke
 * overwrites fields at known offsets, and decode feeds the bytes to sofaresult::read through a
 * MemorySource. The tests share one loaded dataset, threeDirections, and work on copies of its
 * encoding. Damaged input has to come back with wellFormed false, and in the edit table also with
 * the exact problem text, so a refusal for another reason fails too.
 */
#include "engine/binaural/SofaLoader.h"
#include "engine/binaural/SofaResultStream.h"
#include "tests/support/DatasetComparison.h"
#include "tests/support/SofaFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace hlv;
using namespace hlv::testing;

namespace
{
class MemorySource : public sofaresult::Source
{
public:
    explicit MemorySource(std::vector<char> data) : bytes(std::move(data)) {}

    bool read(void* destination, size_t size) override
    {
        // position never passes bytes.size(), so the subtraction cannot wrap, whereas position +
        // size could for a huge requested size.
        if (bytes.size() - position < size)
        {
            // A failed read uses up the rest: with 3 bytes left, a request for 4 copies nothing
            // and atEnd() is true afterwards.
            position = bytes.size();
            return false;
        }
        std::memcpy(destination, bytes.data() + position, size);
        position += size;
        return true;
    }

    bool atEnd() override { return position == bytes.size(); }

private:
    std::vector<char> bytes;
    size_t position = 0;
};

std::vector<char> encode(const HrtfLoadResult& result)
{
    std::vector<char> bytes;
    EXPECT_TRUE(sofaresult::write(result, [&bytes](const void* data, size_t size) {
        bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
        return true;
    }));
    return bytes;
}

sofaresult::ReadOutcome decode(std::vector<char> bytes, double rate = 48000.0, std::string name = "set")
{
    MemorySource source(std::move(bytes));
    return sofaresult::read(source, rate, std::move(name));
}

// Copies through memcpy because a field may be unaligned: the measurements start wherever the
// conventions text ends. A failed ASSERT leaves only poke, not the calling test, though the test
// is still marked as failed.
template <typename T>
void poke(std::vector<char>& bytes, size_t offset, T value)
{
    ASSERT_LE(offset + sizeof(T), bytes.size());
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Offsets in an encoded answer.
constexpr size_t versionAt = 8, kindAt = 12, payloadAt = 16;
// Dataset and failure payloads both start at byte 24, right after the 8-byte payload size at 16.
// Here a double is followed by three 32-bit fields, hence 24, 32, 36 and 40, with the text from
// 44.
constexpr size_t rateAt = 24, irLengthAt = 32, countAt = 36, conventionsBytesAt = 40, conventionsAt = 44;
constexpr size_t codeAt = 24, messageBytesAt = 28, messageAt = 32;

// Loads on the first call only and hands out the same object afterwards, so the fixture is written
// and read once per process.
const HrtfLoadResult& threeDirections()
{
    static const HrtfLoadResult result = SofaLoader().load(
        juce::File(writeFixture("stream-three-directions.sofa", threeDirectionSet({ 0.0, 3.0 }))), 48000.0);
    return result;
}

// The first measurement follows the conventions text without padding, so a 19-byte text would put
// it at 44 + 19 = 63.
size_t firstMeasurementAt()
{
    return conventionsAt + threeDirections().dataset->sofaConventions.size();
}
} // namespace

TEST(SofaResultStream, DatasetRoundTripIsBitIdentical)
{
    const auto& original = threeDirections();
    ASSERT_EQ(original.code, 0) << original.message;
    const auto outcome = decode(encode(original), 48000.0, original.dataset->name);
    ASSERT_TRUE(outcome.wellFormed) << outcome.problem;
    ASSERT_NE(outcome.result.dataset, nullptr);
    EXPECT_EQ(outcome.result.code, 0);
    EXPECT_TRUE(outcome.result.message.empty());
    expectIdenticalDatasets(*original.dataset, *outcome.result.dataset);
}

TEST(SofaResultStream, FailureRoundTripKeepsCodeAndMessage)
{
    const auto outcome = decode(encode({ nullptr, 10005, "Data.IR size does not match M x R x N" }));
    ASSERT_TRUE(outcome.wellFormed) << outcome.problem;
    EXPECT_EQ(outcome.result.dataset, nullptr);
    EXPECT_EQ(outcome.result.code, 10005);
    EXPECT_EQ(outcome.result.message, "Data.IR size does not match M x R x N");

    // A message beyond the text bound is cut at a character boundary.
    const std::string longMessage(sofaresult::maximumTextBytes - 1, 'x');
    // The text is one byte too long: maximumTextBytes - 1 letters plus a two-byte character.
    // Cutting exactly at the bound would keep the lone lead byte 0xc3, so the whole character has
    // to go.
    const auto cut = decode(encode({ nullptr, -1, longMessage + "\xc3\xa9" }));
    ASSERT_TRUE(cut.wellFormed) << cut.problem;
    EXPECT_EQ(cut.result.message, longMessage);
}

TEST(SofaResultStream, EveryTruncationAndAnyExtraByteIsRefused)
{
    for (const auto& result : { threeDirections(), HrtfLoadResult { nullptr, 10001, "unsupported SOFA/HDF5 format" } })
    {
        const auto bytes = encode(result);
        // Starts at the empty stream and stops one byte short of the complete one, which is the
        // sole length that may decode.
        for (size_t length = 0; length < bytes.size(); ++length)
            EXPECT_FALSE(decode({ bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length) }).wellFormed)
                << length << " of " << bytes.size();
        auto longer = bytes;
        longer.push_back(0);
        const auto outcome = decode(longer);
        EXPECT_FALSE(outcome.wellFormed);
        EXPECT_EQ(outcome.problem, "more data than announced");
    }
}

TEST(SofaResultStream, HeaderAndRecordEditsAreRefusedForTheirReason)
{
    struct Case
    {
        const char* what;
        bool failureRecord;
        std::function<void(std::vector<char>&)> edit;
        const char* problem;
    };
    const size_t measurement = firstMeasurementAt();
    // An edit must trip its own check and no earlier one, since the problem text is compared.
    // 48000.75 is 0.75 Hz off where 0.5 is allowed. The overflow row multiplies to about 2^48
    // samples, too many for 32-bit arithmetic. 1.0e38 is a finite float, so that row tests the
    // size limit, not the NaN check. Within a measurement the delay sits at byte 16, the left
    // samples at 20 and the right ones 4 * irLength later. A 0xc3 needs a continuation byte, which
    // the next letter is not; a zero byte is refused although UTF-8 permits it.
    const Case cases[] {
        { "magic", false, [](auto& b) { b[0] = 'X'; }, "answer header not recognised" },
        { "version", false, [](auto& b) { poke<uint32_t>(b, versionAt, 2); }, "answer header not recognised" },
        { "kind", false, [](auto& b) { poke<uint32_t>(b, kindAt, 3); }, "unknown answer kind" },
        { "payload one more", false, [](auto& b) { poke<uint64_t>(b, payloadAt, *reinterpret_cast<uint64_t*>(&b[payloadAt]) + 1); },
          "dataset size does not match its dimensions" },
        { "payload one less", false, [](auto& b) { poke<uint64_t>(b, payloadAt, *reinterpret_cast<uint64_t*>(&b[payloadAt]) - 1); },
          "dataset size does not match its dimensions" },
        { "rate of another request", false, [](auto& b) { poke<double>(b, rateAt, 44100.0); },
          "dataset sample rate does not match the request" },
        { "rate just beyond half a hertz", false, [](auto& b) { poke<double>(b, rateAt, 48000.75); },
          "dataset sample rate does not match the request" },
        { "rate NaN", false, [](auto& b) { poke<double>(b, rateAt, std::nan("")); },
          "dataset sample rate does not match the request" },
        { "no samples", false, [](auto& b) { poke<uint32_t>(b, irLengthAt, 0); }, "dataset dimensions out of bounds" },
        { "no measurements", false, [](auto& b) { poke<uint32_t>(b, countAt, 0); }, "dataset dimensions out of bounds" },
        { "too many measurements", false, [](auto& b) { poke<uint32_t>(b, countAt, (1u << 20) + 1); },
          "dataset dimensions out of bounds" },
        { "too many samples", false, [](auto& b) { poke<uint32_t>(b, irLengthAt, 1u << 25); },
          "dataset dimensions out of bounds" },
        { "samples overflowing 32 bits", false,
          [](auto& b) { poke<uint32_t>(b, irLengthAt, 0xffffffffu); poke<uint32_t>(b, countAt, 0xffffu); },
          "dataset dimensions out of bounds" },
        { "conventions too long", false, [](auto& b) { poke<uint32_t>(b, conventionsBytesAt, 70000); },
          "dataset conventions text too long" },
        { "conventions not UTF-8", false, [](auto& b) { b[conventionsAt] = '\xff'; }, "dataset conventions are not UTF-8 text" },
        { "azimuth NaN", false, [measurement](auto& b) { poke<float>(b, measurement, std::nanf("")); },
          "measurement direction or delay is not finite" },
        { "delay infinite", false, [measurement](auto& b) { poke<float>(b, measurement + 16, INFINITY); },
          "measurement direction or delay is not finite" },
        { "left sample NaN", false, [measurement](auto& b) { poke<float>(b, measurement + 20, std::nanf("")); },
          "response samples are not finite or too large" },
        { "right sample huge", false,
          [measurement](auto& b) { poke<float>(b, measurement + 20 + 4 * threeDirections().dataset->irLength, 1.0e38f); },
          "response samples are not finite or too large" },
        { "failure code 0", true, [](auto& b) { poke<int32_t>(b, codeAt, 0); }, "failure record with code 0" },
        { "message longer than announced", true,
          [](auto& b) { poke<uint32_t>(b, messageBytesAt, *reinterpret_cast<uint32_t*>(&b[messageBytesAt]) + 1); },
          "failure record size does not match its message" },
        { "message beyond the text bound", true, [](auto& b) { poke<uint32_t>(b, messageBytesAt, 70000); },
          "failure record size does not match its message" },
        { "message not UTF-8", true, [](auto& b) { b[messageAt] = '\xc3'; }, "failure message is not UTF-8 text" },
        { "message with a zero byte", true, [](auto& b) { b[messageAt] = '\0'; }, "failure message is not UTF-8 text" },
    };
    const auto dataset = encode(threeDirections());
    const auto failure = encode({ nullptr, 10003, "SOFA file read error" });
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto bytes = c.failureRecord ? failure : dataset;
        c.edit(bytes);
        const auto outcome = decode(bytes);
        EXPECT_FALSE(outcome.wellFormed);
        EXPECT_EQ(outcome.problem, c.problem);
    }
}

TEST(SofaResultStream, FileRateWithinHalfAHertzIsAccepted)
{
    // The loader keeps a file's own rate within 0.5 Hz of the request.
    const auto outcome = decode(encode(threeDirections()), 48000.4);
    ASSERT_TRUE(outcome.wellFormed) << outcome.problem;
    // The request differs by 0.4 Hz, and the dataset keeps the rate from the stream, not the
    // requested one.
    EXPECT_EQ(outcome.result.dataset->sampleRate, 48000.0);
}
