/*
 * Converts every response of an HRTF dataset to a new sample rate. The responses are packed into
 * one flat malloc block, handed to libmysofa through a zeroed MYSOFA_HRTF record, and unpacked
 * into a copy of the dataset, so other holders of the shared original see no change. Bad rates,
 * failed allocations and library errors come back as a code with a message and no dataset.
 */
#include "engine/binaural/HrtfResampling.h"
#include "engine/SampleRateLimits.h"
#include "engine/binaural/SofaLoader.h"

#include <mysofa.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace hlv
{
namespace
{
    struct MallocFree
    {
        void operator()(float* p) const noexcept { std::free(p); }
    };

    HrtfLoadResult failure(int code, std::string message)
    {
        HrtfLoadResult result;
        result.code = code;
        result.message = std::move(message);
        return result;
    }
} // namespace

HrtfLoadResult resampleDataset(const std::shared_ptr<const HrtfDataset>& dataset, double targetSampleRate)
{
    if (! isWithinSampleRateLimits(targetSampleRate))
        return failure(10000, "invalid dataset/sample rate");

    HrtfLoadResult kept;
    kept.dataset = dataset;
    // A null dataset is passed through too, giving code 0 and no dataset, so code alone does not
    // prove there is one.
    if (dataset == nullptr || std::abs(dataset->sampleRate - targetSampleRate) < 0.5)
        return kept;

    const auto measurements = dataset->measurements.size();
    const auto length = (size_t) std::max(0, dataset->irLength);
    if (measurements == 0 || length == 0)
        return kept;

    // libmysofa frees and replaces these arrays itself, so they come from malloc.
    const size_t count = measurements * 2 * length;
    std::unique_ptr<float, MallocFree> ir((float*) std::malloc(count * sizeof(float)));
    std::unique_ptr<float, MallocFree> rate((float*) std::malloc(sizeof(float)));
    if (ir == nullptr || rate == nullptr)
        return failure(10002, "resampling allocation failed");

    for (size_t m = 0; m < measurements; ++m)
    {
        const auto& measurement = dataset->measurements[m];
        float* destination = ir.get() + m * 2 * length;
        // Measurement m fills 2 * length floats, left then right: with length 128, measurement 3
        // has its left ear at 768 and its right at 896. Zeroing first pads responses shorter than
        // length.
        std::memset(destination, 0, 2 * length * sizeof(float));
        std::memcpy(destination, measurement.left.data(), std::min(length, measurement.left.size()) * sizeof(float));
        std::memcpy(destination + length, measurement.right.data(), std::min(length, measurement.right.size()) * sizeof(float));
    }
    *rate = (float) dataset->sampleRate;

    MYSOFA_HRTF record;
    std::memset(&record, 0, sizeof(record));
    record.M = (unsigned int) measurements;
    record.R = 2;
    record.N = (unsigned int) length;
    record.DataIR.elements = (unsigned int) count;
    record.DataIR.values = ir.release();
    record.DataSamplingRate.elements = 1;
    record.DataSamplingRate.values = rate.release();

    const int code = mysofa_resample(&record, (float) targetSampleRate);
    // Both arrays are taken back before the code is checked, so they are freed on failure too,
    // whichever pointers the record now holds.
    std::unique_ptr<float, MallocFree> resampledIr(record.DataIR.values);
    std::unique_ptr<float, MallocFree> resampledRate(record.DataSamplingRate.values);
    if (code != MYSOFA_OK)
        return failure(code, SofaLoader::backendErrorMessage(code));

    auto copy = std::make_shared<HrtfDataset>(*dataset);
    // Resampling changes the number of samples per response, so the unpacking stride comes from
    // the record, not from length.
    const size_t newLength = record.N;
    copy->sampleRate = targetSampleRate;
    copy->irLength = (int32_t) newLength;
    for (size_t m = 0; m < measurements; ++m)
    {
        const float* source = resampledIr.get() + m * 2 * newLength;
        copy->measurements[m].left.assign(source, source + newLength);
        copy->measurements[m].right.assign(source + newLength, source + 2 * newLength);
    }
    HrtfLoadResult result;
    result.dataset = std::move(copy);
    return result;
}
} // namespace hlv
