// NoiseSuppressor on webrtc-audio-processing 0.3: an AudioProcessing instance with only noise
// suppression enabled, fed 10 ms float frames (480 samples at 48 kHz).
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

#include "audio-capture/processing/platform/noise_suppressor.h"

namespace ravlin::capture {
namespace {

// Output lag of the 48 kHz float path with noise suppression: the band-split filter bank and the
// suppressor's analysis window. Measured (WebrtcNoiseSuppressor.ReducesNoiseAndLagsByItsDelay
// checks it by cross-correlation).
constexpr std::size_t kWebrtcDelaySamples = 335;

class WebrtcNoiseSuppressor final : public NoiseSuppressor {
  public:
    explicit WebrtcNoiseSuppressor(std::unique_ptr<webrtc::AudioProcessing> apm)
        : m_apm(std::move(apm)), m_config(kSuppressorRate, 1) {}

    bool process(std::span<const float, kSuppressorFrame> input,
                 std::span<float, kSuppressorFrame> output) override {
        const float* src[] = {input.data()};
        float* dest[] = {output.data()};
        if (m_apm->ProcessStream(src, m_config, m_config, dest) ==
            webrtc::AudioProcessing::kNoError) {
            return true;
        }
        std::ranges::copy(input, output.begin());
        return false;
    }

    [[nodiscard]] std::size_t delay_samples() const override { return kWebrtcDelaySamples; }

  private:
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    webrtc::StreamConfig m_config;
};

}  // namespace

std::unique_ptr<NoiseSuppressor> create_noise_suppressor() {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (!apm) return nullptr;
    webrtc::ProcessingConfig config = {
        {webrtc::StreamConfig(kSuppressorRate, 1), webrtc::StreamConfig(kSuppressorRate, 1),
         webrtc::StreamConfig(kSuppressorRate, 1), webrtc::StreamConfig(kSuppressorRate, 1)}};
    if (apm->Initialize(config) != webrtc::AudioProcessing::kNoError) return nullptr;
    if (apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError) return nullptr;
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    return std::make_unique<WebrtcNoiseSuppressor>(std::move(apm));
}

}  // namespace ravlin::capture
