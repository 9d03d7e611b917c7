#include "engine/binaural/FftwRealTransform.h"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace hlv
{
namespace
{
// FFTW's planner is not thread-safe. Ours plan only under this lock; the
// framework's FFT plans under a lock of its own, so FFTW is also told to
// serialise its planner itself, once, before any thread can plan.
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

bool makePlannerThreadSafe()
{
    fftwf_make_planner_thread_safe();
    return true;
}

[[maybe_unused]] const bool plannerThreadSafeAtLoad = makePlannerThreadSafe();

// Kept for the life of the process: a handful of sizes, and no plan is
// destroyed while another thread might still execute it.
std::map<int, std::shared_ptr<const FftwRealTransform>>& transformCache()
{
    static auto* cache = new std::map<int, std::shared_ptr<const FftwRealTransform>>();
    return *cache;
}

// Measured plans are chosen once per size and process; the time goes into
// the first preparation at that size.
constexpr unsigned planFlags = FFTW_MEASURE;
} // namespace

FftwFloats::FftwFloats(size_t newCount)
{
    if (newCount == 0)
        return;

    memory = static_cast<float*>(fftwf_malloc(newCount * sizeof(float)));

    if (memory == nullptr)
        throw std::bad_alloc();

    count = newCount;
    clear();
}

FftwFloats::~FftwFloats()
{
    if (memory != nullptr)
        fftwf_free(memory);
}

FftwFloats::FftwFloats(FftwFloats&& other) noexcept : memory(other.memory), count(other.count)
{
    other.memory = nullptr;
    other.count = 0;
}

FftwFloats& FftwFloats::operator=(FftwFloats&& other) noexcept
{
    if (this != &other)
    {
        if (memory != nullptr)
            fftwf_free(memory);

        memory = other.memory;
        count = other.count;
        other.memory = nullptr;
        other.count = 0;
    }

    return *this;
}

void FftwFloats::clear() noexcept
{
    if (count > 0)
        std::memset(memory, 0, count * sizeof(float));
}

std::shared_ptr<const FftwRealTransform> FftwRealTransform::forSize(int size)
{
    if (size < 2 || (size & (size - 1)) != 0)
        throw std::invalid_argument("FFT size must be a power of two");

    const std::lock_guard<std::mutex> lock(plannerLock());
    auto& cache = transformCache();
    auto found = cache.find(size);

    if (found != cache.end())
        return found->second;

    std::shared_ptr<const FftwRealTransform> transform(new FftwRealTransform(size));
    cache.emplace(size, transform);
    return transform;
}

// Called with the planner lock held.
FftwRealTransform::FftwRealTransform(int size) : transformSize(size)
{
    // Planning arrays from the same allocator as the ones executed later, so
    // the plans' alignment assumptions hold for them.
    FftwFloats time(static_cast<size_t>(size));
    FftwFloats spectrum(static_cast<size_t>(spectrumFloats()));
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());

    forwardPlan = fftwf_plan_dft_r2c_1d(size, time.data(), bins, planFlags);
    inversePlan = fftwf_plan_dft_c2r_1d(size, bins, time.data(), planFlags);

    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        if (forwardPlan != nullptr)
            fftwf_destroy_plan(forwardPlan);

        if (inversePlan != nullptr)
            fftwf_destroy_plan(inversePlan);

        throw std::runtime_error("FFTW could not plan a real transform");
    }
}

FftwRealTransform::~FftwRealTransform()
{
    const std::lock_guard<std::mutex> lock(plannerLock());
    fftwf_destroy_plan(forwardPlan);
    fftwf_destroy_plan(inversePlan);
}

void FftwRealTransform::forward(const float* input, float* spectrum) const noexcept
{
    // FFTW's out-of-place real forward transform leaves its input alone.
    fftwf_execute_dft_r2c(forwardPlan, const_cast<float*>(input), reinterpret_cast<fftwf_complex*>(spectrum));
}

void FftwRealTransform::inverse(float* spectrum, float* output) const noexcept
{
    fftwf_execute_dft_c2r(inversePlan, reinterpret_cast<fftwf_complex*>(spectrum), output);
}
} // namespace hlv
