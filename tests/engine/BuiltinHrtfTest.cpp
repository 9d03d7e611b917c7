/*
 * Decodes containers that the tests seal themselves with throw-away keys, using a resource lookup
 * and a key table passed to decodeSet. A test stores sealed bytes under a resource name, decodes
 * them and checks the result, while an observer records each release of a deciphered buffer and
 * whether it was zeroed. The counts show that bad headers are refused before anything is
 * deciphered and that later failures still wipe the buffer. The resource map and the release log
 * are shared state, so SetUp resets both before each test.
 */
#include <gtest/gtest.h>

#include "engine/binaural/BuiltinHrtf.h"
#include "tests/support/SofaFixtures.h"
#include "tools/hrtfseal/HrtfContainerSeal.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace hlv;

namespace
{
// Resources by name, filled by the tests. The lookup below hands out pointers into these vectors,
// so an entry must not be replaced or cleared while a decode is using it.
std::map<std::string, std::vector<char>>& fakeResources()
{
    static std::map<std::string, std::vector<char>> resources;
    return resources;
}

// Keeps the contract of the embedded lookup: an unknown name gives a null pointer and size 0. A
// null name is replaced before the search because a std::string cannot be built from null.
const char* fakeGetNamedResource(const char* name, int& size)
{
    size = 0;
    const auto found = fakeResources().find(name != nullptr ? name : "");
    if (found == fakeResources().end())
        return nullptr;
    size = static_cast<int>(found->second.size());
    return found->second.data();
}

// Fills both shares of each set from fixed formulas cut to one byte, so that the keys are the same
// on every run. For byte 0, set index 2 gets shares 79 and 205, which combine to 130, and set
// index 3 gets 116 and 50, which combine to 70.
builtinHrtf::KeyShareTable throwAwayShares()
{
    builtinHrtf::KeyShareTable table {};
    for (size_t set = 0; set < table.size(); ++set)
        for (size_t i = 0; i < builtinHrtf::keySize; ++i)
        {
            table[set].first[i] = static_cast<uint8_t>(37 * set + 11 * i + 5);
            table[set].second[i] = static_cast<uint8_t>(101 * set + 7 * i + 3);
        }
    return table;
}

const builtinHrtf::KeyShareTable testShares = throwAwayShares();

// The set number written into the container and the set whose key seals it are separate arguments,
// so a container can claim set 3 and be sealed with the key of set 4. Both count from 1, the share
// table from 0.
std::vector<char> sealWithTestKey(int setNumber, const std::vector<unsigned char>& image, int keySetNumber)
{
    unsigned char key[builtinHrtf::keySize];
    const auto& shares = testShares[static_cast<size_t>(keySetNumber - 1)];
    // The key is the exclusive or of the two shares; neither share alone is enough to seal or
    // open.
    for (size_t i = 0; i < builtinHrtf::keySize; ++i)
        key[i] = static_cast<unsigned char>(shares.first[i] ^ shares.second[i]);
    const auto sealed = hrtfseal::seal(setNumber, image.data(), image.size(), key);
    return { sealed.begin(), sealed.end() };
}

std::vector<unsigned char> fileImage(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    const auto* bytes = static_cast<const unsigned char*>(block.getData());
    return { bytes, bytes + block.getSize() };
}

// Every release of a deciphered buffer, and whether it was all zeros then.
struct ReleaseLog
{
    int releases = 0;
    int wipedReleases = 0;
    size_t lastSize = 0;
};
// A global, because the observer is a plain function pointer and cannot carry any state.
ReleaseLog releaseLog;

void recordRelease(const unsigned char* bytes, size_t size)
{
    ++releaseLog.releases;
    releaseLog.lastSize = size;
    // The bytes have to be inspected during the call, as the buffer is about to be released.
    // all_of is also true for an empty range, so the tests check lastSize as well where the length
    // matters.
    if (std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
        ++releaseLog.wipedReleases;
}

class BuiltinHrtfDecoding : public ::testing::Test
{
protected:
    // Runs once for the whole suite: the image and its sealed copy are read by the tests and
    // changed only in copies.
    static void SetUpTestSuite()
    {
        // sodium_init() returns 1 when the library was already initialised, so only a negative
        // value is a failure.
        ASSERT_GE(sodium_init(), 0);
        // A small 44.1 kHz set keeps the tables and the resampling cheap.
        image = fileImage(juce::File(hlv::testing::writeFixture(
            "builtin-three-directions-44100.sofa", hlv::testing::threeDirectionSet({ 0.0, 0.0 }, 44100.0))));
        sealedSetThree = sealWithTestKey(3, image, 3);
    }

    void SetUp() override
    {
        fakeResources().clear();
        releaseLog = {};
        builtinHrtf::testing::setPlaintextReleaseObserver(&recordRelease);
    }

    // The observer outlives a single decode, so it is taken out again before tests outside this
    // fixture run.
    void TearDown() override { builtinHrtf::testing::setPlaintextReleaseObserver(nullptr); }

    // Stores the bytes as the resource of set 3 and decodes it. The map keeps its own copy, so
    // callers may pass a temporary.
    static HrtfLoadResult decodeThree(const std::vector<char>& resource, double rate = 48000.0)
    {
        fakeResources()["hrtf3_bin"] = resource;
        return builtinHrtf::decodeSet(3, rate, source());
    }

    static builtinHrtf::ResourceSource source() { return { &fakeGetNamedResource, &testShares }; }

    // Bad headers, damaged bodies, wrong keys and absent resources share this one code and
    // message.
    static void expectRejected(const HrtfLoadResult& result)
    {
        EXPECT_EQ(result.dataset, nullptr);
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.message, "Invalid or damaged built-in HRTF resource");
    }

    static inline std::vector<unsigned char> image;
    static inline std::vector<char> sealedSetThree;
};
} // namespace

TEST_F(BuiltinHrtfDecoding, OpensAnAuthenticContainerAndWipesThePlaintext)
{
    const auto result = decodeThree(sealedSetThree);

    ASSERT_NE(result.dataset, nullptr) << result.message;
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.dataset->name, "Built-in HRTF3");
    EXPECT_EQ(result.dataset->measurements.size(), 3u);
    EXPECT_EQ(releaseLog.releases, 1);
    EXPECT_EQ(releaseLog.wipedReleases, 1);
    // The deciphered buffer has the length of the image, so the wipe covered all of it.
    EXPECT_EQ(releaseLog.lastSize, image.size());
}

TEST_F(BuiltinHrtfDecoding, RejectsBadHeadersBeforeDeciphering)
{
    auto wrongSetByte = sealedSetThree;
    wrongSetByte[5] = 4;

    // 48 bytes end just before the first cipher byte, which makes this the longest container with
    // nothing to decipher.
    std::vector<std::pair<const char*, std::vector<char>>> cases {
        { "set-number byte 4 for set 3", wrongSetByte },
        { "48 bytes", std::vector<char>(sealedSetThree.begin(), sealedSetThree.begin() + 48) },
        { "empty", {} },
    };
    // Flips each bit of the first 8 bytes in turn. Bit 42, for example, is bit 2 of byte 5 and
    // turns set number 3 into 7.
    for (int bit = 0; bit < 64; ++bit)
    {
        auto flipped = sealedSetThree;
        flipped[static_cast<size_t>(bit / 8)] = static_cast<char>(flipped[static_cast<size_t>(bit / 8)] ^ (1 << (bit % 8)));
        cases.emplace_back("flipped header bit", flipped);
    }

    for (const auto& [what, resource] : cases)
    {
        SCOPED_TRACE(what);
        expectRejected(decodeThree(resource));
    }
    EXPECT_EQ(releaseLog.releases, 0) << "no buffer may be deciphered for a bad header";
}

TEST_F(BuiltinHrtfDecoding, RejectsTamperedBodiesAndWipesEveryAttempt)
{
    // Byte ranges: nonce 8..31, tag 32..47, cipher text 48..
    const size_t positions[] = { 8, 19, 31, 32, 40, 47, 48, 1000, sealedSetThree.size() - 1 };
    // Keeps position 1000 inside the cipher text and different from the last byte.
    ASSERT_GT(sealedSetThree.size(), 1001u);
    for (const auto position : positions)
        for (const int bit : { 0, 7 })
        {
            SCOPED_TRACE("byte " + std::to_string(position) + " bit " + std::to_string(bit));
            auto tampered = sealedSetThree;
            tampered[position] = static_cast<char>(tampered[position] ^ (1 << bit));
            expectRejected(decodeThree(tampered));
        }

    // Nine positions with two bits each make 18 attempts, and each must have got as far as a
    // deciphered buffer.
    EXPECT_EQ(releaseLog.releases, static_cast<int>(std::size(positions)) * 2);
    EXPECT_EQ(releaseLog.wipedReleases, releaseLog.releases);
}

TEST_F(BuiltinHrtfDecoding, FortyNineBytesReachDecryption)
{
    // One cipher byte is the shortest body. The length check lets it through, and authentication
    // then fails because the tag belongs to the full text.
    const std::vector<char> resource(sealedSetThree.begin(), sealedSetThree.begin() + 49);
    expectRejected(decodeThree(resource));
    EXPECT_EQ(releaseLog.releases, 1);
    EXPECT_EQ(releaseLog.lastSize, 1u);
    EXPECT_EQ(releaseLog.wipedReleases, 1);
}

TEST_F(BuiltinHrtfDecoding, RejectsWrongKeysMissingResourcesAndSetNumbers)
{
    // The header is valid for set 3, so only the key of set 4 can cause the refusal.
    expectRejected(decodeThree(sealWithTestKey(3, image, 4)));

    fakeResources().clear();
    // 3 is a valid number whose resource is gone; the others lie outside the range of sets.
    for (const int setNumber : { 0, 3, 9, -1 })
    {
        SCOPED_TRACE(setNumber);
        expectRejected(builtinHrtf::decodeSet(setNumber, 48000.0, source()));
    }
    EXPECT_EQ(releaseLog.wipedReleases, releaseLog.releases);
}

TEST_F(BuiltinHrtfDecoding, AuthenticButUnparsableImageKeepsTheParserErrorAndIsWiped)
{
    // Sealed with the right key, these bytes pass authentication, so the error must come from the
    // SOFA parser.
    const std::vector<unsigned char> notSofa(4096, 0x5a);
    const auto result = decodeThree(sealWithTestKey(3, notSofa, 3));

    EXPECT_EQ(result.dataset, nullptr);
    EXPECT_NE(result.code, 0);
    EXPECT_NE(result.message, "Invalid or damaged built-in HRTF resource");
    EXPECT_EQ(releaseLog.releases, 1);
    EXPECT_EQ(releaseLog.wipedReleases, 1);
}

TEST_F(BuiltinHrtfDecoding, SetOneIsParsedAt48kHzAndTheOthersAtTheHostRate)
{
    // The same image goes under each set's own number and key, which leaves the set number as the
    // only cause of different sample rates.
    for (int setNumber = 1; setNumber <= builtinHrtf::setCount; ++setNumber)
        fakeResources()["hrtf" + std::to_string(setNumber) + "_bin"] = sealWithTestKey(setNumber, image, setNumber);

    for (int setNumber = 1; setNumber <= builtinHrtf::setCount; ++setNumber)
    {
        SCOPED_TRACE(setNumber);
        const auto result = builtinHrtf::decodeSet(setNumber, 96000.0, source());
        ASSERT_NE(result.dataset, nullptr) << result.message;
        EXPECT_EQ(result.dataset->sampleRate, setNumber == 1 ? 48000.0 : 96000.0);
        EXPECT_EQ(result.dataset->name, "Built-in HRTF" + std::to_string(setNumber));
    }
    EXPECT_EQ(releaseLog.wipedReleases, builtinHrtf::setCount);
}

