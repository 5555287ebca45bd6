#pragma once
// Wave formats and GUIDs as the audio client exchanges them: the plain header, optionally followed
// by the extensible part (present when format_tag is kWaveFormatExtensible and cb_size >= 22).

#include <array>
#include <cstdint>

namespace ravlin::device::platform {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
/// Bytes of the extensible part that follow the plain header.
inline constexpr std::uint16_t kExtensibleSize = 22;

inline constexpr Guid kSubtypePcm{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr Guid kSubtypeIeeeFloat{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

struct WaveFormat {
    // Plain header (WAVEFORMATEX).
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t cb_size = 0;
    // Extensible part; meaningful only when has_extensible().
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    Guid sub_format{};

    [[nodiscard]] bool has_extensible() const {
        return format_tag == kWaveFormatExtensible && cb_size >= kExtensibleSize;
    }
    friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

}  // namespace ravlin::device::platform
