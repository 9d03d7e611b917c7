#pragma once

// SOFA files the loader tests need, written on first use into the test
// build directory with the project's own SOFA writer.

#include "tests/support/TestData.h"
#include "tools/sofawriter/SofaWriter.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <string>

namespace hlv::testing
{
inline std::filesystem::path fixtureDirectory()
{
    // One folder per test process: ctest runs test cases in parallel processes.
    auto directory = std::filesystem::path(HLV_TEST_BINARY_DIR) / "sofa-fixtures" / std::to_string(::getpid());
    std::filesystem::create_directories(directory);
    return directory;
}

inline std::string writeFixture(const std::string& fileName, const sofawriter::SofaDescription& description)
{
    const auto path = (fixtureDirectory() / fileName).string();
    if (const auto problem = sofawriter::writeSofa(description, path); ! problem.empty())
        throw std::runtime_error("cannot write " + fileName + ": " + problem);
    return path;
}

// Responses whose left sample i is 1 for measurement i (one-hot), so an
// interpolated response reads back as the blend weights; the right response
// holds the direction as (x right, y front, z up) in its first three samples,
// computed from the SOFA position independently of the loader.
inline sofawriter::SofaDescription selfDescribingSet(const std::vector<std::array<double, 3>>& positions,
                                                     double rate = 48000.0)
{
    sofawriter::SofaDescription d;
    d.sampleRates = { rate };
    d.sourcePositions = positions;
    const auto m = positions.size();
    d.irLength = static_cast<int>(std::max<size_t>(m, 3));
    const auto n = static_cast<size_t>(d.irLength);
    d.impulseResponses.assign(m * 2 * n, 0.0f);
    constexpr double degree = 3.14159265358979323846 / 180.0;
    for (size_t i = 0; i < m; ++i)
    {
        const double az = positions[i][0] * degree; // counter-clockwise, x front, y left
        const double el = positions[i][1] * degree;
        float* left = &d.impulseResponses[i * 2 * n];
        float* right = left + n;
        left[i] = 1.0f;
        right[0] = static_cast<float>(-std::sin(az) * std::cos(el));
        right[1] = static_cast<float>(std::cos(az) * std::cos(el));
        right[2] = static_cast<float>(std::sin(el));
    }
    return d;
}

// 0, 90 (left) and 270 (right) degrees on the horizontal plane.
inline sofawriter::SofaDescription threeDirectionSet(std::vector<double> delays, double rate = 48000.0)
{
    auto d = selfDescribingSet({ { 0.0, 0.0, 1.2 }, { 90.0, 0.0, 1.2 }, { 270.0, 0.0, 1.2 } }, rate);
    d.delays = std::move(delays);
    return d;
}

// A horizontal ring every ringStep degrees plus rings at +-ringElevation
// every offRingStep degrees (none for a step of 0).
inline std::vector<std::array<double, 3>> ringPositions(double ringStep, double ringElevation, double offRingStep)
{
    std::vector<std::array<double, 3>> positions;
    for (double az = 0.0; az < 359.999; az += ringStep)
        positions.push_back({ az, 0.0, 1.5 });
    if (offRingStep <= 0.0)
        return positions;
    for (const double el : { ringElevation, -ringElevation })
        for (double az = 0.0; az < 359.999; az += offRingStep)
            positions.push_back({ az, el, 1.5 });
    return positions;
}

inline sofawriter::SofaDescription positionsOnly(const std::vector<std::array<double, 3>>& positions, int irLength = 4)
{
    sofawriter::SofaDescription d;
    d.sourcePositions = positions;
    d.irLength = irLength;
    d.impulseResponses.assign(positions.size() * 2 * static_cast<size_t>(irLength), 0.0f);
    for (size_t i = 0; i < positions.size() * 2; ++i)
        d.impulseResponses[i * static_cast<size_t>(irLength)] = 1.0f;
    return d;
}

using hlv::test::kemarPath;
} // namespace hlv::testing
