#include "ui/RoutingMatrixComponent.h"

#include "plugin/PluginProcessor.h"
#include "ui/HlvPalette.h"

namespace hlv
{
namespace
{
constexpr int labelColumn = 132, columnWidth = 62, headerRow = 28, rowHeight = 28;
}

juce::Rectangle<int> RoutingMatrixComponent::sizeFor(int inputCount, int speakerCount)
{
    return { 0, 0, juce::jmax(1, inputCount) * columnWidth + labelColumn,
             juce::jmax(1, speakerCount) * rowHeight + headerRow };
}

RoutingMatrixComponent::RoutingMatrixComponent(HalvoraAudioProcessor& p) : processor(p)
{
    auto& matrix = processor.getRoutingMatrix();
    const auto size = sizeFor(matrix.inputCount.load(std::memory_order_acquire),
                              matrix.speakerCount.load(std::memory_order_acquire));
    setSize(size.getWidth(), size.getHeight());
}

RoutingMatrixComponent::~RoutingMatrixComponent() = default;

void RoutingMatrixComponent::paint(juce::Graphics& g)
{
    auto& matrix = processor.getRoutingMatrix();
    const int inputs = juce::jlimit(0, RoutingMatrix::maxChannels, matrix.inputCount.load(std::memory_order_acquire));
    const int speakers = juce::jlimit(0, RoutingMatrix::maxChannels, matrix.speakerCount.load(std::memory_order_acquire));
    const auto& layout = processor.getSpeakerLayout();

    g.setFont(juce::Font(11.0f, juce::Font::bold));
    for (int c = 0; c < inputs; ++c)
    {
        g.setColour(ui::textMuted);
        g.drawText("In " + juce::String(c + 1), labelColumn + c * columnWidth, 0, columnWidth, headerRow,
                   juce::Justification::centred, false);
    }
    for (int r = 0; r < speakers; ++r)
    {
        const int y = headerRow + r * rowHeight;
        g.setColour(ui::text);
        const auto label = r < (int) layout.speakers.size() ? juce::String(layout.speakers[(size_t) r].label)
                                                             : "S" + juce::String(r + 1);
        g.drawText(label, 10, y, labelColumn - 14, rowHeight, juce::Justification::centredLeft, true);
        for (int c = 0; c < inputs; ++c)
        {
            const auto cell = juce::Rectangle<int>(labelColumn + c * columnWidth, y, columnWidth, rowHeight).reduced(3);
            const auto& routingCell = matrix.cells[(size_t) r][(size_t) c];
            const bool routed = (routingCell.flags.load(std::memory_order_acquire) & RoutingCell::routedFlag) != 0;
            g.setColour(routed ? ui::orange.withAlpha(0.85f) : ui::panelRaised);
            g.fillRoundedRectangle(cell.toFloat(), 4.0f);
            g.setColour(routed ? juce::Colours::black : ui::textMuted);
            g.drawText(routed ? juce::String(routingCell.gainDb.load(std::memory_order_relaxed), 1) : juce::String("Off"),
                       cell, juce::Justification::centred, false);
        }
    }
}
} // namespace hlv
