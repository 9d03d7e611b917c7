/*
 * Turns a SOFA file or memory image into an HrtfDataset at the requested sample rate, with
 * directions in radians and delays in seconds. Control runs one way: load reads the file into
 * memory, loadMemory has libmysofa parse and check it, buildDataset validates, resamples and
 * copies the record, and completeDataset derives the interpolation settings and the spatial index.
 * A step that refuses its input returns a code and message without a dataset, and nothing later
 * runs. The methods keep no state between calls; the libmysofa record is changed in place along
 * the way, so the order of the steps matters.
 */
#include "engine/binaural/SofaLoader.h"
#include "engine/SampleRateLimits.h"
#include "engine/binaural/HrtfSizeLimits.h"

#include <mysofa.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv
{
namespace
{
    // The loader's own checks reuse libmysofa's codes, so callers see one set of numbers whichever
    // side refused the file.
    constexpr int codeInvalidFormat = MYSOFA_INVALID_FORMAT;
    constexpr int codeReadError = MYSOFA_READ_ERROR;
    constexpr int codeInvalidDimensions = MYSOFA_INVALID_DIMENSIONS;
    constexpr int codeSamplingRate = MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED;

    // Longest response resampling may produce; far beyond any HRIR, and it
    // keeps libmysofa's length arithmetic inside 32 bits.
    constexpr double maximumResampledLength = 1 << 20;
    // Bounds the whole resampled set, both receivers of all measurements together. It is a double
    // because the projected size is compared before anything is converted to an integer.
    constexpr auto maximumResampledSamples = static_cast<double>(hrtfLimits::maximumSamples);

    // Leaves the dataset pointer unset, which is how sofaresult::write tells a failure from a
    // loaded set.
    HrtfLoadResult failure(int code, std::string message)
    {
        HrtfLoadResult result;
        result.code = code;
        result.message = std::move(message);
        return result;
    }

    // Frees the libmysofa record on every return path of loadMemory. Copying an owner would free
    // the same record twice.
    struct HandleOwner
    {
        MYSOFA_HRTF* handle = nullptr;
        ~HandleOwner()
        {
            if (handle != nullptr)
                mysofa_free(handle);
        }
    };

    // Returns a copy, because the attribute text belongs to the record and goes away with it. An
    // absent attribute gives an empty string. The cast only satisfies libmysofa's non-const
    // parameter; the name is not written to.
    std::string attribute(MYSOFA_ATTRIBUTE* attributes, const char* name)
    {
        const char* value = mysofa_getAttribute(attributes, const_cast<char*>(name));
        return value != nullptr ? std::string(value) : std::string();
    }

    // Result is in samples, not seconds; buildDataset divides by the rate. Data.Delay may hold one
    // value per receiver or one per measurement and receiver; any other count falls back to the
    // first value for both ears. With M = 3 and R = 2, six values are present and measurement 1,
    // receiver 1 reads index 1 * 2 + 1 = 3.
    float delayFor(const MYSOFA_HRTF& hrtf, unsigned measurement, unsigned receiver)
    {
        const auto& delay = hrtf.DataDelay;
        if (delay.values == nullptr || delay.elements == 0)
            return 0.0f;
        if (delay.elements == hrtf.R)
            return delay.values[receiver];
        // The product is formed in 64 bits so that a large M cannot wrap round and match a small
        // element count.
        if (static_cast<uint64_t>(delay.elements) == static_cast<uint64_t>(hrtf.M) * hrtf.R)
            return delay.values[static_cast<size_t>(measurement) * hrtf.R + receiver];
        return delay.values[0];
    }

    // Detects sets measured much more finely along azimuth than between elevations, and gives them
    // more neighbours and an azimuth spacing. Only the surroundings of the most frontal
    // measurement are examined, as a sample of the whole grid. Sets of fewer than 64 measurements,
    // or without such a grid, keep the values the caller stored beforehand.
    void configureInterpolationGeometry(HrtfDataset& dataset)
    {
        const auto& measurements = dataset.measurements;
        if (measurements.size() < 64)
            return;

        // The reference is the measurement closest to azimuth 0, elevation 0. The plain distance
        // between angles is enough to rank candidates near the front; on a tie the earlier one
        // stays.
        size_t reference = 0;
        float referenceDistance = std::hypot(measurements[0].azimuth, measurements[0].elevation);
        for (size_t i = 1; i < measurements.size(); ++i)
        {
            const float d = std::hypot(measurements[i].azimuth, measurements[i].elevation);
            if (d < referenceDistance)
            {
                referenceDistance = d;
                reference = i;
            }
        }

        const auto unit = [](const HrirMeasurement& m)
        {
            return std::array<float, 3> { std::sin(m.azimuth) * std::cos(m.elevation),
                                          std::cos(m.azimuth) * std::cos(m.elevation), std::sin(m.elevation) };
        };
        const auto r = unit(measurements[reference]);
        const float referenceElevation = measurements[reference].elevation;

        // Both minima start at the largest finite float. A set with a single ring therefore leaves
        // offRingMinimum huge and passes the ratio test below, while a reference alone on its ring
        // fails it.
        float ringMinimum = 3.4028235e38f;
        float offRingMinimum = 3.4028235e38f;
        for (size_t i = 0; i < measurements.size(); ++i)
        {
            if (i == reference)
                continue;
            const auto u = unit(measurements[i]);
            // Rounding can push the dot product of two nearly equal unit vectors just past 1,
            // where acos would return NaN.
            const float dot = std::clamp(u[0] * r[0] + u[1] * r[1] + u[2] * r[2], -1.0f, 1.0f);
            const float angle = std::acos(dot);
            if (std::abs(measurements[i].elevation - referenceElevation) <= 0.001f)
                ringMinimum = std::min(ringMinimum, angle);
            else
                offRingMinimum = std::min(offRingMinimum, angle);
        }

        // A ring spacing near zero means a duplicate of the reference direction; it is rejected
        // before the division. For example, 1 degree steps on the ring and 5 degrees to the next
        // ring give a ratio of 5, so the set qualifies with a spacing of about 0.01745 radians.
        // The stored spacing is held between 0.25 and 2 degrees.
        if (std::isfinite(ringMinimum) && std::isfinite(offRingMinimum) && ringMinimum > 1e-5f
            && offRingMinimum / ringMinimum >= 4.0f)
        {
            dataset.neighbourCount = 64;
            dataset.azimuthSpacing = std::clamp(ringMinimum, 0.004363323f, 0.034906585f);
        }
    }

    // Each point carries the index of its measurement, so measurements must not be inserted,
    // removed or reordered once the index is built. The axes match those of the unit vectors
    // above: x = sin(az)cos(el), y = cos(az)cos(el), z = sin(el).
    void buildSpatialIndex(HrtfDataset& dataset)
    {
        std::vector<HrtfDirectionPoint> points;
        points.reserve(dataset.measurements.size());
        for (size_t i = 0; i < dataset.measurements.size(); ++i)
        {
            const double az = dataset.measurements[i].azimuth;
            const double el = dataset.measurements[i].elevation;
            points.push_back({ std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el), i });
        }
        dataset.index.nodes.clear();
        dataset.index.nodes.reserve(points.size());
        dataset.rootNode = dataset.index.buildRecursive(points, 0, points.size());
    }

    // SOFA azimuth grows counter-clockwise in degrees; the result grows clockwise in radians and
    // is wrapped to the range from -pi to pi. So 90 degrees (left) becomes pi/2 before the final
    // shift and -pi/2 after it, and 270 degrees (right) becomes pi/2.
    float toSystemAzimuth(float sofaDegrees)
    {
        constexpr float pi = 3.1415927f;
        float t = std::fmod(sofaDegrees * (-pi) / 180.0f + pi, 2.0f * pi);
        // fmod keeps the sign of its first operand, so inputs above 180 degrees arrive here
        // negative and need one more turn.
        if (t < 0.0f)
            t += 2.0f * pi;
        return t - pi;
    }
} // namespace

// Codes outside the list keep their number in the text, so an unfamiliar library error can still
// be identified.
std::string SofaLoader::backendErrorMessage(int code)
{
    switch (code)
    {
        case MYSOFA_OK: return "OK";
        case MYSOFA_INVALID_FORMAT: return "invalid SOFA format";
        case MYSOFA_UNSUPPORTED_FORMAT: return "unsupported SOFA/HDF5 format";
        case MYSOFA_NO_MEMORY: return "not enough memory while loading SOFA";
        case MYSOFA_READ_ERROR: return "SOFA file read error";
        case MYSOFA_INVALID_ATTRIBUTES: return "invalid SOFA attributes";
        case MYSOFA_INVALID_DIMENSIONS: return "invalid SOFA dimensions";
        case MYSOFA_INVALID_DIMENSION_LIST: return "invalid SOFA dimension list";
        case MYSOFA_INVALID_COORDINATE_TYPE: return "unsupported coordinate type";
        case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED: return "unsupported emitter dimensions";
        case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED: return "unsupported Data.Delay dimensions";
        case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED: return "per-measurement sample rates are unsupported";
        case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED: return "unsupported receiver dimensions";
        case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED: return "receiver positions must be Cartesian";
        case MYSOFA_INVALID_RECEIVER_POSITIONS: return "invalid left/right receiver positions";
        case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED: return "SourcePosition must use M,C dimensions";
        case MYSOFA_INTERNAL_ERROR: return "libmysofa internal error";
        default: return "unknown libmysofa error " + std::to_string(code);
    }
}

HrtfLoadResult SofaLoader::load(const juce::File& file, double targetSampleRate) const
{
    const juce::String path = file.getFullPathName();
    const auto missing = [&path] { return failure(codeReadError, "SOFA file does not exist: " + path.toStdString()); };
    if (path.isEmpty() || ! file.exists() || file.isDirectory())
        return missing();

    // Opened without blocking and checked on the descriptor itself: a FIFO or
    // a device would hang or never end, and a huge file would exhaust memory.
    const int fd = ::open(path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failure(codeReadError, "failed to read SOFA file");
    // Closes the descriptor on each of the returns below, including the one that waits for parsing
    // to finish.
    struct FdOwner
    {
        int fd;
        ~FdOwner() { ::close(fd); }
    } owner { fd };

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failure(codeReadError, "failed to read SOFA file");
    if (! S_ISREG(info.st_mode))
        return failure(codeReadError, "SOFA file is not a regular file: " + path.toStdString());
    // A file of exactly 256 MiB still passes. The size is tested before the buffer is allocated,
    // and the text repeats the value of maximumFileSize, so the two must change together.
    if (info.st_size > maximumFileSize)
        return failure(codeReadError, "SOFA file is larger than 256 MiB");
    if (info.st_size <= 0)
        return failure(codeReadError, "failed to read SOFA file");

    // The buffer is fixed at the size fstat reported: data appended later is ignored, and a file
    // that shrinks meanwhile ends the loop early.
    std::vector<char> bytes(static_cast<size_t>(info.st_size));
    size_t filled = 0;
    while (filled < bytes.size())
    {
        // One read may return fewer bytes than asked for, hence the loop; a call interrupted by a
        // signal is simply repeated.
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    if (filled == 0)
        return failure(codeReadError, "failed to read SOFA file");

    // Only the bytes actually read are passed on, and the buffer outlives the parse because it is
    // released when this function returns.
    return loadMemory(bytes.data(), filled, path.toStdString(), targetSampleRate);
}

HrtfLoadResult SofaLoader::loadMemory(const void* data, size_t size, std::string name, double targetSampleRate) const
{
    if (data == nullptr || size == 0)
        return failure(codeReadError, "SOFA memory block is empty");
    // Checked ahead of the parse so that an unusable rate costs no work; buildDataset repeats the
    // test because it can be called directly.
    if (! isWithinSampleRateLimits(targetSampleRate))
        return failure(codeInvalidFormat, "invalid target sample rate");

    int error = 0;
    HandleOwner owner;
    owner.handle = mysofa_load_data(static_cast<const char*>(data), size, &error);
    if (owner.handle == nullptr)
        return failure(error, backendErrorMessage(error));

    // Parsing only proves that the container could be read; this second pass checks that its
    // contents follow a layout libmysofa supports.
    error = mysofa_check(owner.handle);
    if (error != MYSOFA_OK)
        return failure(error, backendErrorMessage(error));

    return buildDataset(*owner.handle, std::move(name), targetSampleRate);
}

// The 1e6 in the text is maximumSampleMagnitude written out; change both together.
const char* const SofaLoader::unusableSamplesMessage =
    "Data.IR holds samples that are not finite or exceed 1e6 in magnitude";

bool SofaLoader::areUsableSamples(const float* samples, size_t count) noexcept
{
    // NaN fails the comparison as well.
    for (size_t i = 0; i < count; ++i)
        if (! (std::abs(samples[i]) <= maximumSampleMagnitude))
            return false;
    return true;
}

// Expects neighbourCount and azimuthSpacing to hold their defaults already, since the geometry
// step writes them only for qualifying sets. The stream reader calls this too, so a set received
// from the helper gets the same derived data as one built here.
void SofaLoader::completeDataset(HrtfDataset& dataset)
{
    configureInterpolationGeometry(dataset);
    buildSpatialIndex(dataset);
}

// Changes the record in place: resampling replaces the responses, length, rate and delays, and the
// positions become spherical. Callers should not expect the file's original values afterwards.
HrtfLoadResult SofaLoader::buildDataset(MYSOFA_HRTF& hrtf, std::string name, double targetSampleRate)
{
    if (! isWithinSampleRateLimits(targetSampleRate))
        return failure(codeInvalidFormat, "invalid target sample rate");

    if (hrtf.R != 2 || hrtf.C != 3 || hrtf.M == 0 || hrtf.N == 0)
        return failure(codeInvalidDimensions, "expected M measurements, two receivers, and three coordinates");

    if (hrtf.DataSamplingRate.values == nullptr || hrtf.DataSamplingRate.elements != 1)
        return failure(codeSamplingRate, "missing scalar Data.SamplingRate");

    // Checked before resampling too: the resampler reads M x R x N samples.
    if (hrtf.DataIR.values == nullptr
        || hrtf.DataIR.elements != static_cast<uint64_t>(hrtf.R) * hrtf.M * hrtf.N)
        return failure(codeInvalidDimensions, "Data.IR size does not match M x R x N");

    const float fileRate = hrtf.DataSamplingRate.values[0];
    const auto target = static_cast<float>(targetSampleRate);
    // The negated comparison also sends a NaN rate into this branch, where it is refused. A rate
    // within half a hertz of the target is kept as it is, and the dataset then reports the file's
    // own rate.
    if (! (std::abs(fileRate - target) <= 0.5f))
    {
        // libmysofa sizes its buffers from these numbers in 32-bit arithmetic
        // and hands the rates to its resampler as integers.
        const double factor = static_cast<double>(target) / static_cast<double>(fileRate);
        // Going from 44100 to 48000 Hz, 512 samples become ceil(557.28) = 558.
        const double newLength = std::ceil(static_cast<double>(hrtf.N) * factor);
        const bool resamplable = std::isfinite(fileRate) && fileRate >= 1.0f && newLength >= 1.0
                                 && newLength <= maximumResampledLength
                                 && newLength * hrtf.R * hrtf.M <= maximumResampledSamples
                                 && static_cast<double>(hrtf.N) <= maximumResampledLength;
        const int resampled = resamplable ? mysofa_resample(&hrtf, target) : codeInvalidFormat;
        if (resampled != MYSOFA_OK)
            return failure(resampled, "SOFA resampling failed: " + backendErrorMessage(resampled));
    }

    // Computed afresh because resampling may have changed N.
    const uint64_t expectedSamples = static_cast<uint64_t>(hrtf.R) * hrtf.M * hrtf.N;
    if (hrtf.DataIR.values == nullptr || hrtf.DataIR.elements != expectedSamples)
        return failure(codeInvalidDimensions, "Data.IR size does not match M x R x N");

    // Done after resampling, so that values the filter itself produced are covered as well.
    if (! areUsableSamples(hrtf.DataIR.values, static_cast<size_t>(expectedSamples)))
        return failure(codeInvalidFormat, unusableSamplesMessage);

    if (hrtf.SourcePosition.values == nullptr
        || static_cast<uint64_t>(hrtf.SourcePosition.elements) < static_cast<uint64_t>(hrtf.M) * hrtf.C)
        return failure(MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED,
                       backendErrorMessage(MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED));

    auto dataset = std::make_shared<HrtfDataset>();
    dataset->sofaConventions = attribute(hrtf.attributes, "SOFAConventions");
    // Must come before the loop, which reads each position as azimuth and elevation in degrees
    // followed by distance.
    mysofa_tospherical(&hrtf);

    dataset->sampleRate = static_cast<double>(hrtf.DataSamplingRate.values[0]);
    dataset->irLength = static_cast<int32_t>(hrtf.N);
    dataset->name = std::move(name);
    dataset->neighbourCount = 8;
    dataset->azimuthSpacing = 0.0f;
    dataset->rootNode = -1;
    dataset->measurements.reserve(hrtf.M);

    const size_t n = hrtf.N;
    const size_t receivers = hrtf.R;
    for (unsigned i = 0; i < hrtf.M; ++i)
    {
        const float* position = hrtf.SourcePosition.values + static_cast<size_t>(i) * hrtf.C;
        HrirMeasurement m;
        m.azimuth = toSystemAzimuth(position[0]);
        m.elevation = position[1] * 3.1415927f / 180.0f;
        m.distance = position[2];
        // Responses are stored measurement by measurement, left ear before right. With N = 256,
        // measurement 3 starts at 3 * 2 * 256 = 1536 and its right ear at 1792.
        const float* ir = hrtf.DataIR.values + static_cast<size_t>(i) * receivers * n;
        m.left.assign(ir, ir + n);
        m.right.assign(ir + n, ir + 2 * n);
        // Resampling scales the delays along with the rate, so dividing by the dataset's rate
        // gives seconds: 24 samples at 48000 Hz are 0.0005 s.
        m.delayLeft = static_cast<float>(static_cast<double>(delayFor(hrtf, i, 0)) / dataset->sampleRate);
        m.delayRight = static_cast<float>(static_cast<double>(delayFor(hrtf, i, 1)) / dataset->sampleRate);
        dataset->measurements.push_back(std::move(m));
    }

    // Runs last because both derived parts are computed from the full list of measurements.
    completeDataset(*dataset);

    HrtfLoadResult result;
    result.dataset = std::move(dataset);
    return result;
}
} // namespace hlv
