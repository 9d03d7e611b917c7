/*
 * Turns the routing matrix into a value tree and back. Saving writes only what differs from an
 * empty matrix: soloed or muted slots and routed cells. Restoring therefore empties the matrix
 * first and then applies the children one by one, so anything the tree does not mention ends up
 * unrouted, without solo or mute.
 */
#include "plugin/RoutingState.h"
#include "plugin/StateValues.h"

namespace hlv::state
{
namespace
{
    // Both directions share these names, and they are the stored format. Renaming one would make
    // trees saved before the change lose that value on restore.
    const juce::Identifier routingType { "ROUTING_MATRIX" }, routeType { "ROUTE" }, speakerStateType { "SPEAKER_STATE" },
        inputsName { "inputs" }, speakersName { "speakers" }, speakerName { "speaker" }, inputName { "input" },
        soloName { "solo" }, muteName { "mute" }, gainName { "gainDb" }, polarityName { "polarity" }, delayName { "delay" };
}

juce::ValueTree routingMatrixToTree(const RoutingMatrix& matrix)
{
    juce::ValueTree tree(routingType);
    tree.setProperty(inputsName, (int) matrix.inputCount.load(std::memory_order_acquire), nullptr);
    tree.setProperty(speakersName, (int) matrix.speakerCount.load(std::memory_order_acquire), nullptr);

    // Goes through every slot rather than stopping at the speaker count, so routes and flags
    // beyond the current count are saved too.
    for (int s = 0; s < RoutingMatrix::maxChannels; ++s)
    {
        const uint8_t bits = matrix.speakerFlags[(size_t) s].load(std::memory_order_acquire);
        if ((bits & (RoutingMatrix::soloFlag | RoutingMatrix::muteFlag)) != 0)
        {
            juce::ValueTree state(speakerStateType);
            state.setProperty(speakerName, s, nullptr);
            state.setProperty(soloName, (bits & RoutingMatrix::soloFlag) != 0, nullptr);
            state.setProperty(muteName, (bits & RoutingMatrix::muteFlag) != 0, nullptr);
            tree.appendChild(state, nullptr);
        }
        for (int i = 0; i < RoutingMatrix::maxChannels; ++i)
        {
            const auto& cell = matrix.cells[(size_t) s][(size_t) i];
            // Loaded first and with acquire, so the relaxed loads of gain and delay below cannot
            // move ahead of it.
            const uint8_t flags = cell.flags.load(std::memory_order_acquire);
            if ((flags & RoutingCell::routedFlag) == 0)
                continue;
            juce::ValueTree route(routeType);
            route.setProperty(inputName, i, nullptr);
            route.setProperty(speakerName, s, nullptr);
            route.setProperty(gainName, cell.gainDb.load(std::memory_order_relaxed), nullptr);
            route.setProperty(polarityName, (flags & RoutingCell::polarityInvertedFlag) != 0, nullptr);
            route.setProperty(delayName, cell.delay.load(std::memory_order_relaxed), nullptr);
            tree.appendChild(route, nullptr);
        }
    }
    return tree;
}

void restoreRoutingFromTree(RoutingMatrix& matrix, const juce::ValueTree& routing)
{
    for (auto& row : matrix.cells)
        for (auto& cell : row)
            cell.store(0.0f, 0.0f, 0);
    for (auto& bits : matrix.speakerFlags)
        bits.store(0, std::memory_order_release);

    constexpr int last = RoutingMatrix::maxChannels - 1;
    for (const auto& child : routing)
    {
        if (child.hasType(routeType))
        {
            // The fallback of -1 makes a route without an index fail the range test, instead of
            // landing on cell 0.
            const int input = readInteger(child, inputName, -1);
            const int speaker = readInteger(child, speakerName, -1);
            if (input < 0 || input > last || speaker < 0 || speaker > last)
                continue;
            const auto gain = (float) readNumber(child, gainName, 0.0, RoutingCell::minGainDb, RoutingCell::maxGainDb);
            const auto delay = (float) readNumber(child, delayName, 0.0, 0.0, RoutingCell::maxDelaySeconds);
            // The presence of the child is what marks the cell as routed; there is no property for
            // it. A missing polarity reads as not inverted.
            const uint8_t flags = RoutingCell::routedFlag
                                  | (readSwitch(child, polarityName, false) ? RoutingCell::polarityInvertedFlag : 0);
            matrix.cells[(size_t) speaker][(size_t) input].store(gain, delay, flags);
        }
        else if (child.hasType(speakerStateType))
        {
            const int speaker = readInteger(child, speakerName, -1);
            if (speaker < 0 || speaker > last)
                continue;
            // The whole flag byte is replaced, not merged: a solo entry followed by a mute-only
            // entry for the same slot leaves only mute.
            const uint8_t bits = (readSwitch(child, soloName, false) ? RoutingMatrix::soloFlag : 0)
                                 | (readSwitch(child, muteName, false) ? RoutingMatrix::muteFlag : 0);
            matrix.speakerFlags[(size_t) speaker].store(bits, std::memory_order_release);
        }
    }
}
} // namespace hlv::state
