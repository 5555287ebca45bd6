/*
 * Maps each SampleType to its byte size and to its printable name, each through a switch over
 * every enumerator with a fallback for values outside the enumeration.
 */
#include "device/sample_format.h"

namespace ravlin::device {

std::size_t sample_size(SampleType type) {
    switch (type) {
        case SampleType::I8:
        case SampleType::U8:
        case SampleType::DsdU8:
            return 1;
        case SampleType::I16:
        case SampleType::U16:
        case SampleType::DsdU16:
            return 2;
        // 24-bit types fall in with the 4-byte group, since they are stored in 4-byte containers.
        case SampleType::I24:
        case SampleType::I32:
        case SampleType::U24:
        case SampleType::U32:
        case SampleType::F32:
        case SampleType::DsdU32:
            return 4;
        case SampleType::I64:
        case SampleType::U64:
        case SampleType::F64:
            return 8;
    }
    // Reached only for a value cast in from outside the enumeration; 4 bytes matches the default
    // F32.
    return 4;
}

std::string_view to_string(SampleType type) {
    switch (type) {
        case SampleType::I8:
            return "I8";
        case SampleType::I16:
            return "I16";
        case SampleType::I24:
            return "I24";
        case SampleType::I32:
            return "I32";
        case SampleType::I64:
            return "I64";
        case SampleType::U8:
            return "U8";
        case SampleType::U16:
            return "U16";
        case SampleType::U24:
            return "U24";
        case SampleType::U32:
            return "U32";
        case SampleType::U64:
            return "U64";
        case SampleType::F32:
            return "F32";
        case SampleType::F64:
            return "F64";
        case SampleType::DsdU8:
            return "DsdU8";
        case SampleType::DsdU16:
            return "DsdU16";
        case SampleType::DsdU32:
            return "DsdU32";
    }
    // Reached only for values outside the enumeration.
    return "?";
}

}  // namespace ravlin::device
