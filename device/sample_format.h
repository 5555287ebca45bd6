#pragma once
// Sample formats of endpoints and streams.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ravlin::device {

/// Sample format; I signed, U unsigned, F IEEE float, Dsd one-bit stream data.
enum class SampleType : std::uint8_t {
    I8,
    I16,
    I24,
    I32,
    I64,
    U8,
    U16,
    U24,
    U32,
    U64,
    F32,
    F64,
    DsdU8,
    DsdU16,
    DsdU32,
};

/// Bytes of one sample; 24-bit samples travel in 4-byte containers. Always a power of two.
std::size_t sample_size(SampleType type);
/// The type's name as written above, e.g. "F32".
std::string_view to_string(SampleType type);

/// An endpoint's default shared-mode format.
struct DeviceFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleType sample_type = SampleType::F32;
    friend bool operator==(const DeviceFormat&, const DeviceFormat&) = default;
};

/// The C++ type that carries samples of each type, for the typed stream callbacks.
template <typename T>
struct SampleTypeOf;
template <>
struct SampleTypeOf<std::int8_t> {
    static constexpr SampleType value = SampleType::I8;
};
template <>
struct SampleTypeOf<std::int16_t> {
    static constexpr SampleType value = SampleType::I16;
};
template <>
struct SampleTypeOf<std::int32_t> {
    static constexpr SampleType value = SampleType::I32;
};
template <>
struct SampleTypeOf<std::int64_t> {
    static constexpr SampleType value = SampleType::I64;
};
template <>
struct SampleTypeOf<std::uint8_t> {
    static constexpr SampleType value = SampleType::U8;
};
template <>
struct SampleTypeOf<std::uint16_t> {
    static constexpr SampleType value = SampleType::U16;
};
template <>
struct SampleTypeOf<std::uint32_t> {
    static constexpr SampleType value = SampleType::U32;
};
template <>
struct SampleTypeOf<std::uint64_t> {
    static constexpr SampleType value = SampleType::U64;
};
template <>
struct SampleTypeOf<float> {
    static constexpr SampleType value = SampleType::F32;
};
template <>
struct SampleTypeOf<double> {
    static constexpr SampleType value = SampleType::F64;
};

}  // namespace ravlin::device
