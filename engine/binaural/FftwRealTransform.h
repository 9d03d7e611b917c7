#pragma once

#include <cstddef>
#include <memory>

struct fftwf_plan_s;

namespace hlv
{
// Float storage from FFTW's allocator, zeroed, aligned for its SIMD code.
// Spectra and frames handed to FftwRealTransform live in these, at offsets
// that are multiples of FftwRealTransform::alignmentFloats.
class FftwFloats
{
public:
    FftwFloats() = default;
    explicit FftwFloats(size_t count);
    ~FftwFloats();

    FftwFloats(FftwFloats&& other) noexcept;
    FftwFloats& operator=(FftwFloats&& other) noexcept;
    FftwFloats(const FftwFloats&) = delete;
    FftwFloats& operator=(const FftwFloats&) = delete;

    float* data() noexcept { return memory; }
    const float* data() const noexcept { return memory; }
    size_t size() const noexcept { return count; }
    void clear() noexcept;

private:
    float* memory = nullptr;
    size_t count = 0;
};

// Real forward and inverse transforms of one power-of-two size on FFTW; a
// spectrum is size / 2 + 1 interleaved (re, im) pairs. Plans are made once
// per size for the whole process, off the audio thread, under one lock that
// every plan of ours goes through; executing them takes no lock and is safe
// from several threads at once on different arrays.
class FftwRealTransform
{
public:
    static constexpr int alignmentFloats = 16;

    // Plans on first use of a size (slow: never on the audio thread).
    static std::shared_ptr<const FftwRealTransform> forSize(int size);

    ~FftwRealTransform();
    FftwRealTransform(const FftwRealTransform&) = delete;
    FftwRealTransform& operator=(const FftwRealTransform&) = delete;

    int size() const noexcept { return transformSize; }
    // Floats to reserve for one spectrum (size + 2, rounded up to keep the
    // next one aligned).
    int spectrumFloats() const noexcept { return transformSize + alignmentFloats; }

    // input: size samples, kept.
    void forward(const float* input, float* spectrum) const noexcept;
    // Unnormalised: inverse(forward(x)) = size * x. Overwrites the spectrum.
    void inverse(float* spectrum, float* output) const noexcept;

private:
    explicit FftwRealTransform(int size);

    int transformSize = 0;
    fftwf_plan_s* forwardPlan = nullptr;
    fftwf_plan_s* inversePlan = nullptr;
};
} // namespace hlv
