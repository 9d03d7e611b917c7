/*
 * Checks how SOFA data becomes a dataset: azimuths turned into the engine's frame, delays turned
 * into seconds, responses resampled to the requested rate, and neighbour settings chosen from the
 * layout of directions. Tests in the first part write small files, or use the KEMAR set, and go
 * through load or loadMemory. Later ones fill a libmysofa record by hand and call buildDataset
 * directly, which reaches checks that a file would not get to. Failures are expected to give a
 * code, a text and no dataset, so tests assert success before they dereference the dataset.
 */
#include "engine/binaural/HrtfInterpolator.h"
#include "engine/binaural/SofaLoader.h"
#include "tests/support/SofaFixtures.h"

#include <gtest/gtest.h>
#include <mysofa.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace hlv;
using namespace hlv::testing;

namespace
{
// A float, like the stored angles, so range checks against it are made in the same precision.
constexpr float pi = 3.1415927f;

const std::string& threeDirectionFile()
{
    // Written once, on first use, and then shared by the tests that need it. The delays 0 and 3
    // are left and right, in samples.
    static const std::string path = writeFixture("three-directions.sofa", threeDirectionSet({ 0.0, 3.0 }));
    return path;
}

HrtfLoadResult loadFile(const std::string& path, double rate)
{
    return SofaLoader().load(juce::File(path), rate);
}

// The default rate equals that of the small fixtures, so a test that does not name a rate sees its
// samples without resampling.
HrtfLoadResult loadFixture(const std::string& name, const sofawriter::SofaDescription& description, double rate = 48000.0)
{
    return loadFile(writeFixture(name, description), rate);
}
} // namespace

TEST(SofaLoader, KemarLoadsAtItsOwnRateWithoutResampling)
{
    const auto result = loadFile(kemarPath(), 44100.0);
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_TRUE(result.message.empty());
    const auto& d = *result.dataset;
    EXPECT_EQ(d.sampleRate, 44100.0);
    EXPECT_EQ(d.irLength, 512);
    ASSERT_EQ(d.measurements.size(), 710u);
    EXPECT_EQ(d.measurements.front().left.size(), 512u);
    EXPECT_EQ(d.measurements.front().right.size(), 512u);
    EXPECT_EQ(d.name, kemarPath());
    EXPECT_EQ(d.sofaConventions, "SimpleFreeFieldHRIR");
    // The search index has one node per measurement, with its root at position 0.
    EXPECT_EQ(d.index.nodes.size(), 710u);
    EXPECT_EQ(d.rootNode, 0);
    for (const auto& m : d.measurements)
    {
        // The range is half open: -pi is allowed and +pi is not, so the direction straight behind
        // has a single representation.
        EXPECT_GE(m.azimuth, -pi);
        EXPECT_LT(m.azimuth, pi);
    }
}

TEST(SofaLoader, KemarIsResampledToTheTargetRate)
{
    const auto result = loadFile(kemarPath(), 48000.0);
    ASSERT_EQ(result.code, 0) << result.message;
    const auto& d = *result.dataset;
    EXPECT_EQ(d.sampleRate, 48000.0);
    // 512 x 48000 / 44100 is 557.28, rounded up to 558 samples so that the tail is not cut.
    EXPECT_EQ(d.irLength, static_cast<int>(std::ceil(512.0 * 48000.0 / 44100.0)));
    ASSERT_EQ(d.measurements.size(), 710u);
    EXPECT_EQ(d.measurements[100].left.size(), static_cast<size_t>(d.irLength));
}

TEST(SofaLoader, ThreeDirectionSetMapsSofaAzimuthsIntoOurFrame)
{
    const auto result = loadFile(threeDirectionFile(), 48000.0);
    ASSERT_EQ(result.code, 0) << result.message;
    const auto& m = result.dataset->measurements;
    ASSERT_EQ(m.size(), 3u);
    // SOFA azimuths grow counter-clockwise, towards the left, while ours grow towards the right.
    // The sign therefore flips: 90 degrees becomes -pi/2, and 270 becomes -270, which wraps to
    // pi/2.
    const float expectedAzimuth[] = { 0.0f, -pi / 2.0f, pi / 2.0f };
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NEAR(m[i].azimuth, expectedAzimuth[i], 1e-6f);
        EXPECT_FLOAT_EQ(m[i].elevation, 0.0f);
        EXPECT_FLOAT_EQ(m[i].distance, 1.2f);
        EXPECT_FLOAT_EQ(m[i].delayLeft, 0.0f);
        // 3 samples at 48000 Hz are 62.5 microseconds; delays are kept in seconds.
        EXPECT_NEAR(m[i].delayRight, 62.5e-6f, 1e-10f);
        // The right response carries the writer's own (x right, y front) vector.
        EXPECT_NEAR(m[i].right[0], std::sin(m[i].azimuth), 1e-6f);
        EXPECT_NEAR(m[i].right[1], std::cos(m[i].azimuth), 1e-6f);
        // The left response of measurement i has its impulse at sample i, so mixed-up measurements
        // or ears would show.
        EXPECT_FLOAT_EQ(m[i].left[i], 1.0f);
    }
}

TEST(SofaLoader, SofaAzimuthsWrapIntoHalfOpenRange)
{
    const auto result = loadFixture("wrap.sofa", positionsOnly({ { 180.0, 0.0, 1.0 }, { -90.0, 0.0, 1.0 }, { 450.0, 0.0, 1.0 } }));
    ASSERT_EQ(result.code, 0) << result.message;
    const auto& m = result.dataset->measurements;
    // 180 negates to -180, which is inside the range and stays.
    EXPECT_NEAR(m[0].azimuth, -pi, 1e-6f);
    EXPECT_NEAR(m[1].azimuth, pi / 2.0f, 1e-6f);
    // 450 negates to -450, and one full turn added gives -90 degrees.
    EXPECT_NEAR(m[2].azimuth, -pi / 2.0f, 1e-6f);
}

TEST(SofaLoader, DelaysPerReceiverPerMeasurementOrAbsent)
{
    struct Case
    {
        const char* file;
        std::vector<double> delays;
        // Left and right delay of each measurement, in samples.
        std::array<std::pair<float, float>, 3> expected;
    };
    // The flat list runs receiver by receiver within a measurement: 1, 2 belong to the first, 3, 4
    // to the second. Absent delays read as zero.
    const Case cases[] {
        { "delays-none.sofa", {}, { { { 0, 0 }, { 0, 0 }, { 0, 0 } } } },
        { "delays-per-measurement.sofa", { 1, 2, 3, 4, 5, 6 }, { { { 1, 2 }, { 3, 4 }, { 5, 6 } } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const auto result = loadFixture(c.file, threeDirectionSet(c.delays));
        ASSERT_EQ(result.code, 0) << result.message;
        for (size_t i = 0; i < 3; ++i)
        {
            // Divided by the file's rate because the dataset holds seconds.
            EXPECT_FLOAT_EQ(result.dataset->measurements[i].delayLeft, c.expected[i].first / 48000.0f);
            EXPECT_FLOAT_EQ(result.dataset->measurements[i].delayRight, c.expected[i].second / 48000.0f);
        }
    }
}

TEST(SofaLoader, ResamplesOnlyBeyondHalfAHertz)
{
    const auto near = loadFile(threeDirectionFile(), 48000.4);
    ASSERT_EQ(near.code, 0) << near.message;
    // The request is 0.4 Hz away from the file's rate, so the samples stay as they are and the
    // dataset reports the file's rate, not the requested one.
    EXPECT_EQ(near.dataset->sampleRate, 48000.0);
    EXPECT_EQ(near.dataset->irLength, 3);

    // Uses 64 samples because the shared file has only 3, too few for the change in length to tell
    // much.
    const auto down = loadFixture("three-directions-long.sofa", positionsOnly({ { 0, 0, 1 }, { 90, 0, 1 }, { 270, 0, 1 } }, 64), 44100.0);
    ASSERT_EQ(down.code, 0) << down.message;
    EXPECT_EQ(down.dataset->sampleRate, 44100.0);
    // 64 x 0.91875 is 58.8, rounded up to 59.
    EXPECT_EQ(down.dataset->irLength, static_cast<int>(std::ceil(64 * 44100.0f / 48000.0f)));

    // Delays are in samples of the file's rate; resampling keeps them in time.
    const auto up = loadFile(threeDirectionFile(), 96000.0);
    ASSERT_EQ(up.code, 0) << up.message;
    // 62.5 microseconds are 6 samples at the new rate. Dividing the file's 3 samples by 96000
    // would give half the right time.
    EXPECT_NEAR(up.dataset->measurements[1].delayRight, 62.5e-6f, 1e-9f);
}

TEST(SofaLoader, TargetRateBoundsAreInclusive)
{
    for (const double rate : { 8000.0, 384000.0 })
    {
        const auto result = loadFile(threeDirectionFile(), rate);
        EXPECT_EQ(result.code, 0) << rate << ": " << result.message;
        // The check above does not end the test, so a failed load must not be dereferenced here.
        if (result.dataset)
        {
            EXPECT_EQ(result.dataset->sampleRate, rate);
        }
    }
    // NaN makes both "below the minimum" and "above the maximum" false, so a range check written
    // that way would let it through.
    for (const double rate : { 7999.9, 384000.1, std::nan(""), -48000.0 })
    {
        const auto result = loadFile(threeDirectionFile(), rate);
        // The code is the same as for an invalid SOFA format; the text is what tells the two
        // apart.
        EXPECT_EQ(result.code, 10000) << rate;
        EXPECT_EQ(result.message, "invalid target sample rate");
        EXPECT_EQ(result.dataset, nullptr);
    }
}

TEST(SofaLoader, DenseRingsSelectSixtyFourNeighbours)
{
    struct Case
    {
        const char* file;
        std::vector<std::array<double, 3>> positions;
        int neighbours;
        // In radians, and 0 where the ordinary 8 neighbours are used.
        float spacing;
    };
    // One position short of 64, so it cannot supply the larger neighbour count.
    std::vector<std::array<double, 3>> sixtyThree;
    for (int i = 0; i < 63; ++i)
        sixtyThree.push_back({ i * (360.0 / 63.0), 0.0, 1.5 });
    // The spacing is not simply the step of the ring: steps of 1, 5 and 0.1 degrees give 1, 2 and
    // 0.25 degrees. The two 5-degree sets with different results show that the step alone does not
    // decide the neighbour count either.
    const Case cases[] {
        { "ring-1deg-pm10.sofa", ringPositions(1.0, 10.0, 10.0), 64, 0.017453292f },
        { "ring-5deg-pm30.sofa", ringPositions(5.0, 30.0, 5.0), 64, 0.034906585f },
        { "ring-5deg-pm10.sofa", ringPositions(5.0, 10.0, 5.0), 8, 0.0f },
        { "ring-63.sofa", sixtyThree, 8, 0.0f },
        // One ring alone: its off-ring minimum stays at the float maximum.
        { "ring-0.1deg.sofa", ringPositions(0.1, 0.0, 0.0), 64, 0.004363323f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        // One sample per response keeps the files small, as the choice depends on the positions.
        const auto result = loadFixture(c.file, positionsOnly(c.positions, 1));
        ASSERT_EQ(result.code, 0) << result.message;
        EXPECT_EQ(result.dataset->neighbourCount, c.neighbours);
        EXPECT_NEAR(result.dataset->azimuthSpacing, c.spacing, 2e-6f);
    }
}

TEST(SofaLoader, FileErrorsNameThePath)
{
    const auto directory = fixtureDirectory();
    const auto emptyFile = (directory / "empty.sofa").string();
    std::ofstream(emptyFile).close();
    const auto missing = (directory / "missing.sofa").string();

    struct Case
    {
        juce::File file;
        std::string message;
    };
    // A directory exists but is not a file, so it gets the same text as a missing path. The empty
    // file passes that check and fails at reading, with a text that has no path in it.
    const Case cases[] {
        { juce::File(missing), "SOFA file does not exist: " + missing },
        { juce::File(directory.string()), "SOFA file does not exist: " + directory.string() },
        { juce::File(), "SOFA file does not exist: " },
        { juce::File(emptyFile), "failed to read SOFA file" },
    };
    for (const auto& c : cases)
    {
        const auto result = SofaLoader().load(c.file, 48000.0);
        EXPECT_EQ(result.code, 10003);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.dataset, nullptr);
    }
}

TEST(SofaLoader, RefusesFifosDevicesAndOversizeFilesWithoutReading)
{
    const auto fifo = (fixtureDirectory() / "loader.fifo").string();
    ::unlink(fifo.c_str());
    // The old FIFO is removed first, as mkfifo does not replace an existing entry. Opening it for
    // a plain read would block, so the loader has to look at the file type beforehand.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto fromFifo = loadFile(fifo, 48000.0);
    EXPECT_EQ(fromFifo.code, 10003);
    EXPECT_EQ(fromFifo.message, "SOFA file is not a regular file: " + fifo);
    ::unlink(fifo.c_str());

    // Reading this device to its end would not finish, and its size gives no warning of that.
    const auto fromDevice = loadFile("/dev/zero", 48000.0);
    EXPECT_EQ(fromDevice.code, 10003);
    EXPECT_EQ(fromDevice.message, "SOFA file is not a regular file: /dev/zero");

    // Sparse: nothing is written, and the loader must not read it either.
    const auto huge = (fixtureDirectory() / "oversize.sofa").string();
    // One byte over the limit, which is the smallest size to be refused.
    ASSERT_EQ(::truncate(std::ofstream(huge).good() ? huge.c_str() : "", SofaLoader::maximumFileSize + 1), 0);
    const auto fromHuge = loadFile(huge, 48000.0);
    EXPECT_EQ(fromHuge.code, 10003);
    EXPECT_EQ(fromHuge.message, "SOFA file is larger than 256 MiB");
    ::unlink(huge.c_str());
}

TEST(SofaLoader, ContentErrorsCarryTheBackendCodeAndText)
{
    const SofaLoader loader;
    // A null pointer with a length, and further down a valid pointer without one: either is enough
    // to count as empty.
    const auto empty = loader.loadMemory(nullptr, 10, "x", 48000.0);
    EXPECT_EQ(empty.code, 10003);
    EXPECT_EQ(empty.message, "SOFA memory block is empty");
    const char byte = 0;
    EXPECT_EQ(loader.loadMemory(&byte, 0, "x", 48000.0).message, "SOFA memory block is empty");

    std::vector<char> garbage(4096);
    // A fixed start value makes the bytes the same on each run. The unsigned product wraps modulo
    // 2^32, and the top byte is taken because the low bits of such a generator repeat quickly.
    uint32_t state = 12345;
    for (auto& b : garbage)
        b = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    const auto fromGarbage = loader.loadMemory(garbage.data(), garbage.size(), "garbage", 48000.0);
    // The exact code is left to libmysofa. What must hold is that the text belongs to whichever
    // code came back.
    EXPECT_NE(fromGarbage.code, 0);
    EXPECT_EQ(fromGarbage.message, SofaLoader::backendErrorMessage(fromGarbage.code));
    EXPECT_EQ(fromGarbage.dataset, nullptr);

    auto wrongConventions = threeDirectionSet({});
    wrongConventions.conventions = "GeneralFIR";
    const auto fromWrong = loadFixture("wrong-conventions.sofa", wrongConventions);
    EXPECT_NE(fromWrong.code, 0);
    EXPECT_EQ(fromWrong.message, SofaLoader::backendErrorMessage(fromWrong.code));
    EXPECT_EQ(fromWrong.dataset, nullptr);

    auto perMeasurementRates = threeDirectionSet({});
    // Three equal rates for three measurements: the values agree, yet the shape is refused because
    // one rate for the whole file is expected.
    perMeasurementRates.sampleRates = { 48000.0, 48000.0, 48000.0 };
    const auto fromRates = loadFixture("per-measurement-rates.sofa", perMeasurementRates);
    EXPECT_NE(fromRates.code, 0);
    EXPECT_EQ(fromRates.message, SofaLoader::backendErrorMessage(fromRates.code));
}

TEST(SofaLoader, LargeWrittenSetsLoadWithEverySample)
{
    // Sets far beyond 64 KiB: libmysofa used to refuse them for their dimension lists.
    struct Case
    {
        size_t measurements;
        int irLength;
    };
    // At 4 bytes a sample these are 720,896 and 4,096,000 bytes of responses.
    for (const auto& [count, irLength] : { Case { 352, 256 }, Case { 2000, 256 } })
    {
        SCOPED_TRACE(count);
        const auto n = static_cast<size_t>(irLength);
        // Gives the value at a place in the flat M x R x N order, and serves both writing and
        // checking. Measurement 1, right ear, sample 0 is index (1 x 2 + 1) x 256 = 768, so
        // sin(0.768).
        const auto sample = [n](size_t measurement, size_t receiver, size_t k)
        { return static_cast<float>(std::sin(0.001 * static_cast<double>((measurement * 2 + receiver) * n + k))); };

        sofawriter::SofaDescription d;
        d.irLength = irLength;
        for (size_t i = 0; i < count; ++i)
        {
            d.sourcePositions.push_back({ static_cast<double>((i * 37) % 360), static_cast<double>(i % 13) * 10.0 - 60.0, 1.5 });
            // The left delay repeats after 5 measurements and the right after 7, so a pair comes
            // back only after 35. Swapped ears or shifted rows would therefore show.
            d.delays.push_back(static_cast<double>(i % 5));
            d.delays.push_back(static_cast<double>(i % 7));
            // The loops must follow the order used by sample: measurement, then receiver, then
            // time.
            for (size_t receiver = 0; receiver < 2; ++receiver)
                for (size_t k = 0; k < n; ++k)
                    d.impulseResponses.push_back(sample(i, receiver, k));
        }

        const auto result = loadFixture("large-" + std::to_string(count) + ".sofa", d);
        ASSERT_EQ(result.code, 0) << result.message;
        const auto& loaded = *result.dataset;
        EXPECT_EQ(loaded.irLength, irLength);
        ASSERT_EQ(loaded.measurements.size(), count);
        // The first, one past the middle and the last: 0, 177 and 351 in the smaller set. An
        // offset that grows with the row would show in the later ones.
        for (const size_t i : { size_t { 0 }, count / 2 + 1, count - 1 })
        {
            SCOPED_TRACE(i);
            const auto& m = loaded.measurements[i];
            // Row 177 has 177 % 13 = 8, so 8 x 10 - 60 = 20 degrees, about 0.349 radians.
            EXPECT_NEAR(m.elevation, static_cast<float>(d.sourcePositions[i][1]) * pi / 180.0f, 1e-5f);
            EXPECT_NEAR(m.delayLeft, static_cast<float>(i % 5) / 48000.0f, 1e-9f);
            EXPECT_NEAR(m.delayRight, static_cast<float>(i % 7) / 48000.0f, 1e-9f);
            ASSERT_EQ(m.left.size(), n);
            ASSERT_EQ(m.right.size(), n);
            for (size_t k = 0; k < n; ++k)
            {
                // Exact equality is right here, because no resampling takes place and the floats
                // are to arrive unchanged. The assertion ends the test at the first wrong sample
                // instead of reporting thousands.
                ASSERT_EQ(m.left[k], sample(i, 0, k)) << k;
                ASSERT_EQ(m.right[k], sample(i, 1, k)) << k;
            }
        }
    }
}

TEST(SofaLoader, HugeDeclaredSizeIsRefusedBeforeResampling)
{
    // Data.IR is declared (3 x 2 x 100 000 000) but never written.
    sofawriter::SofaDescription declared;
    declared.sourcePositions = { { 0, 0, 1 }, { 90, 0, 1 }, { 270, 0, 1 } };
    // With 3 positions and 2 ears this declares 600 million floats, about 2.4 GB.
    declared.irLength = 100000000;
    declared.declareOnly = true;
    const auto path = writeFixture("huge-declared.sofa", declared);
    // Confirms that the samples were only declared, so a size check on the file itself cannot be
    // what refuses it.
    EXPECT_LT(std::filesystem::file_size(path), 1u << 20);
    // The first rate needs no resampling and the second does; neither path may yield a dataset.
    for (const double rate : { 48000.0, 44100.0 })
    {
        const auto result = loadFile(path, rate);
        EXPECT_NE(result.code, 0);
        EXPECT_EQ(result.dataset, nullptr);
        EXPECT_FALSE(result.message.empty());
    }
}

TEST(SofaLoader, BackendMessagesCoverTheTable)
{
    // Besides the known codes, the table holds the library's general error -1, a number far
    // outside and 10015, the first one past the end. Unknown codes keep their number in the text.
    const std::pair<int, const char*> table[] {
        { 0, "OK" },
        { 10000, "invalid SOFA format" },
        { 10001, "unsupported SOFA/HDF5 format" },
        { 10002, "not enough memory while loading SOFA" },
        { 10003, "SOFA file read error" },
        { 10004, "invalid SOFA attributes" },
        { 10005, "invalid SOFA dimensions" },
        { 10006, "invalid SOFA dimension list" },
        { 10007, "unsupported coordinate type" },
        { 10008, "unsupported emitter dimensions" },
        { 10009, "unsupported Data.Delay dimensions" },
        { 10010, "per-measurement sample rates are unsupported" },
        { 10011, "unsupported receiver dimensions" },
        { 10012, "receiver positions must be Cartesian" },
        { 10013, "invalid left/right receiver positions" },
        { 10014, "SourcePosition must use M,C dimensions" },
        { -1, "libmysofa internal error" },
        { 12345, "unknown libmysofa error 12345" },
        { 10015, "unknown libmysofa error 10015" },
    };
    for (const auto& [code, text] : table)
        EXPECT_EQ(SofaLoader::backendErrorMessage(code), text) << code;
}

TEST(SofaLoader, CopiedDatasetIsSearchableWithoutRebuilding)
{
    const auto result = loadFile(kemarPath(), 44100.0);
    ASSERT_EQ(result.code, 0);
    // A plain copy, with nothing rebuilt before the search below.
    const HrtfDataset copy = *result.dataset;
    for (const float az : { 0.3f, -2.0f, 3.0f })
    {
        const auto a = HrtfInterpolator::interpolate(*result.dataset, az, 0.2f);
        const auto b = HrtfInterpolator::interpolate(copy, az, 0.2f);
        // The same arithmetic over equal data gives equal samples, so no tolerance is needed; a
        // difference would mean that the copy found other neighbours or weights.
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
    }
}

// Our own checks after libmysofa's, over records libmysofa's check would not
// let through.
namespace
{
// Owns a libmysofa record filled by hand, with consistent counts and arrays until a test edits
// them.
struct Record
{
    // Zeroed, so the array pointers start as null and fill may free them. It comes from the C
    // allocator because mysofa_free releases it.
    MYSOFA_HRTF* hrtf = static_cast<MYSOFA_HRTF*>(std::calloc(1, sizeof(MYSOFA_HRTF)));

    // Makes m directions, 90 degrees apart, with two ears of n samples. Without delays the delay
    // array stays empty.
    Record(unsigned m, unsigned n, std::vector<float> rates = { 48000.0f }, std::vector<float> delays = {})
    {
        hrtf->I = 1;
        hrtf->C = 3;
        hrtf->R = 2;
        hrtf->E = 1;
        hrtf->M = m;
        hrtf->N = n;
        std::vector<float> positions;
        for (unsigned i = 0; i < m; ++i)
            positions.insert(positions.end(), { 90.0f * static_cast<float>(i), 0.0f, 1.0f });
        fill(hrtf->SourcePosition, positions);
        // The cast comes first so that the product is worked out in size_t and not in unsigned.
        std::vector<float> ir(static_cast<size_t>(m) * 2 * n);
        // A pattern from -3 to 3 that repeats after seven values, so a sample can be predicted
        // from its flat index.
        for (size_t i = 0; i < ir.size(); ++i)
            ir[i] = static_cast<float>(i % 7) - 3.0f;
        fill(hrtf->DataIR, ir);
        fill(hrtf->DataSamplingRate, rates);
        fill(hrtf->DataDelay, delays);
    }
    ~Record() { mysofa_free(hrtf); }

    // Replaces the contents of an array and may be called again on a filled one, as the shape
    // tests do. The old block is freed first, and an empty list leaves a null pointer with a count
    // of zero.
    static void fill(MYSOFA_ARRAY& array, const std::vector<float>& values)
    {
        std::free(array.values);
        array.values = nullptr;
        array.elements = static_cast<unsigned>(values.size());
        if (values.empty())
            return;
        // Has to be malloc, since the record takes ownership and mysofa_free releases the block
        // later.
        array.values = static_cast<float*>(std::malloc(values.size() * sizeof(float)));
        std::memcpy(array.values, values.data(), values.size() * sizeof(float));
    }

    HrtfLoadResult build(double rate = 48000.0) { return SofaLoader::buildDataset(*hrtf, "record", rate); }
};
} // namespace

TEST(SofaLoaderRecord, ShapeChecks)
{
    const std::string shape = "expected M measurements, two receivers, and three coordinates";
    struct Case
    {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; they work on the
        // record they are given.
        void (*edit)(MYSOFA_HRTF&);
        int code;
        std::string message;
        // Samples per response; a case overrides it when the length matters.
        unsigned samples = 8;
    };
    // The base record has 4 x 2 x 8 = 64 samples. Changing a count leaves the arrays at their real
    // size, so the mismatch must be found before the arrays are read: with N = 9 the counts ask
    // for 72. One receiver also upsets that product, yet the shape text is expected, so the shape
    // is checked first. In the last case, 64 samples at 1 Hz would become 3,072,000 at 48000 Hz.
    const Case cases[] {
        { "one receiver", [](MYSOFA_HRTF& h) { h.R = 1; }, 10005, shape },
        { "three receivers", [](MYSOFA_HRTF& h) { h.R = 3; }, 10005, shape },
        { "two coordinates", [](MYSOFA_HRTF& h) { h.C = 2; }, 10005, shape },
        { "no measurements", [](MYSOFA_HRTF& h) { h.M = 0; }, 10005, shape },
        { "no samples", [](MYSOFA_HRTF& h) { h.N = 0; }, 10005, shape },
        { "two rates", [](MYSOFA_HRTF& h) { Record::fill(h.DataSamplingRate, { 48000.0f, 48000.0f }); }, 10010,
          "missing scalar Data.SamplingRate" },
        { "no rate", [](MYSOFA_HRTF& h) { Record::fill(h.DataSamplingRate, {}); }, 10010,
          "missing scalar Data.SamplingRate" },
        { "short IR", [](MYSOFA_HRTF& h) { h.DataIR.elements -= 1; }, 10005, "Data.IR size does not match M x R x N" },
        { "IR sized for another N", [](MYSOFA_HRTF& h) { h.N = 9; }, 10005, "Data.IR size does not match M x R x N" },
        { "no IR", [](MYSOFA_HRTF& h) { Record::fill(h.DataIR, {}); }, 10005, "Data.IR size does not match M x R x N" },
        { "zero file rate", [](MYSOFA_HRTF& h) { h.DataSamplingRate.values[0] = 0.0f; }, 10000,
          "SOFA resampling failed: invalid SOFA format" },
        { "NaN file rate", [](MYSOFA_HRTF& h) { h.DataSamplingRate.values[0] = std::nanf(""); }, 10000,
          "SOFA resampling failed: invalid SOFA format" },
        { "resampled length beyond bound", [](MYSOFA_HRTF& h) { h.DataSamplingRate.values[0] = 1.0f; }, 10000,
          "SOFA resampling failed: invalid SOFA format", 64 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new record for each case, so one edit does not carry over to the next.
        Record record(4, c.samples);
        c.edit(*record.hrtf);
        const auto result = record.build();
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.dataset, nullptr);
    }
}

TEST(SofaLoaderRecord, DelayLayouts)
{
    struct Case
    {
        const char* what;
        std::vector<float> delays;
        // The second measurement is checked because the first could not tell one shared pair from
        // a pair per measurement.
        float left1, right1; // measurement 1, samples
    };
    // Two values are shared by the 4 measurements, while eight give a pair to each, so measurement
    // 1 reads indices 2 and 3, which hold 3 and 4. Three values fit neither layout, and the first
    // then serves both ears.
    const Case cases[] {
        { "absent", {}, 0, 0 },
        { "per receiver", { 0, 3 }, 0, 3 },
        { "per measurement", { 1, 2, 3, 4, 5, 6, 7, 8 }, 3, 4 },
        { "odd count takes the first", { 5, 6, 7 }, 5, 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Record record(4, 8, { 48000.0f }, c.delays);
        const auto result = record.build();
        ASSERT_EQ(result.code, 0) << result.message;
        EXPECT_FLOAT_EQ(result.dataset->measurements[1].delayLeft, c.left1 / 48000.0f);
        EXPECT_FLOAT_EQ(result.dataset->measurements[1].delayRight, c.right1 / 48000.0f);
    }
}

TEST(SofaLoaderRecord, BuildsFromRecordAndResamples)
{
    Record record(4, 64, { 48000.0f }, { 0, 3 });
    // The temporary record is freed at the end of this statement while the dataset is read
    // afterwards, so buildDataset must copy what it keeps.
    const auto same = Record(4, 64).build();
    ASSERT_EQ(same.code, 0) << same.message;
    EXPECT_EQ(same.dataset->name, "record");
    // The hand-made record has no attributes, so there is no convention name to take over.
    EXPECT_TRUE(same.dataset->sofaConventions.empty());
    EXPECT_NEAR(same.dataset->measurements[1].azimuth, -pi / 2.0f, 1e-6f);
    // Measurement 1, left ear, starts at flat index 128; 128 % 7 is 2, so the sample is -1.
    EXPECT_EQ(same.dataset->measurements[1].left[0], -3.0f + static_cast<float>((1 * 2 * 64) % 7));

    const auto resampled = record.build(44100.0);
    ASSERT_EQ(resampled.code, 0) << resampled.message;
    EXPECT_EQ(resampled.dataset->sampleRate, 44100.0);
    // Again 58.8 rounded up to 59 samples.
    EXPECT_EQ(resampled.dataset->irLength, static_cast<int>(std::ceil(64 * (44100.0f / 48000.0f))));
    EXPECT_EQ(resampled.dataset->measurements.size(), 4u);
}

// One unusable sample anywhere in Data.IR refuses the file: it would reach
// both ears through interpolation and convolution. Table: sample, and
// whether the file is resampled (the check must hold after resampling too).
TEST(SofaLoader, NonFiniteOrAbsurdSamplesAreRefused)
{
    struct Row
    {
        const char* what;
        float sample;
        double rate;
    };
    // 1e38 still fits in a float, so a test for finite values alone would let it pass; the bound
    // on the magnitude is what refuses it. The last row goes through the resampler, which mixes
    // the bad sample into its neighbours.
    const Row rows[] = {
        { "nan", std::numeric_limits<float>::quiet_NaN(), 48000.0 },
        { "inf", std::numeric_limits<float>::infinity(), 48000.0 },
        { "minus-inf", -std::numeric_limits<float>::infinity(), 48000.0 },
        { "huge", 1.0e38f, 48000.0 },
        { "huge-resampled", -3.0e37f, 44100.0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto d = threeDirectionSet({});
        // The right ear follows the left one's irLength samples, so this is its second sample.
        d.impulseResponses[static_cast<size_t>(d.irLength) + 1] = row.sample; // first measurement, right ear
        const auto result = loadFixture(std::string("bad-sample-") + row.what + ".sofa", d, row.rate);
        EXPECT_EQ(result.dataset, nullptr);
        EXPECT_EQ(result.code, MYSOFA_INVALID_FORMAT);
        // The text names the samples, although the code is the general one for an invalid format.
        EXPECT_EQ(result.message, "Data.IR holds samples that are not finite or exceed 1e6 in magnitude");
    }

    // Loud but plausible data still loads.
    auto loud = threeDirectionSet({});
    // Just under the bound of 1e6, and placed in the left ear of the first measurement.
    loud.impulseResponses[1] = 900000.0f;
    EXPECT_NE(loadFixture("loud-sample.sofa", loud).dataset, nullptr);
}
