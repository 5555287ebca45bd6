/*
 * Builds the device picker's list by enumerating endpoints twice, once per data flow, so inputs
 * precede outputs whatever the enumeration order. The default endpoints' names are read first, and
 * each entry is marked default by comparing names, so every endpoint sharing the default's name is
 * marked. An endpoint whose name cannot be read is skipped, but an unreadable mix format fails the
 * whole list. to_json turns one entry into a JSON object.
 */
#include "audio-capture/capture/platform/device_list.h"

#include <optional>

#include "device/endpoint.h"

namespace ravlin::capture {
namespace {

// A missing endpoint and an unreadable name both give nullopt, so a missing default never fails
// the list; it only leaves no entry of that flow marked.
std::optional<std::string> name_of(const std::optional<device::AudioEndpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    auto name = endpoint->name();
    return name ? std::optional(std::move(*name)) : std::nullopt;
}

// Appends the endpoints of one data flow from a fresh snapshot.
std::expected<void, CaptureError> append_flow(std::vector<AudioDeviceInfo>& out, DeviceType type,
                                              const std::optional<std::string>& default_name) {
    // Each flow takes its own snapshot; append_flow is called once per flow.
    auto endpoints = device::list_endpoints();
    if (!endpoints) {
        return std::unexpected(CaptureError::device_enumeration(endpoints.error().to_string()));
    }
    const bool input = type == DeviceType::Input;
    while (auto endpoint = endpoints->next()) {
        // Endpoints that do not support the requested flow are skipped, so each pass keeps only
        // its own flow.
        if (input ? !device::supports_input(*endpoint) : !device::supports_output(*endpoint)) {
            continue;
        }
        auto name = endpoint->name();
        if (!name) continue;
        auto format =
            input ? device::input_mix_format(*endpoint) : device::output_mix_format(*endpoint);
        // Returning here leaves earlier entries in out, but list_audio_devices then returns only
        // the error, so no partial list escapes.
        if (!format) {
            return std::unexpected(CaptureError::device_config(format.error().to_string()));
        }
        // Example: two inputs both named "Mic", with the default input named "Mic", are both
        // marked default.
        const bool is_default = default_name && *default_name == *name;
        // The name fills both id and name, since the endpoint has no other identifier here.
        out.push_back({*name, *name, type, is_default, format->sample_rate, format->channels});
    }
    return {};
}

}  // namespace

std::string_view to_string(DeviceType type) {
    return type == DeviceType::Input ? "input" : "output";
}

json::Value to_json(const AudioDeviceInfo& info) {
    json::Value value = json::Value::object();
    value["id"] = info.id;
    value["name"] = info.name;
    value["device_type"] = std::string(to_string(info.device_type));
    value["is_default"] = info.is_default;
    value["sample_rate"] = info.sample_rate;
    value["channels"] = info.channels;
    return value;
}

std::expected<std::vector<AudioDeviceInfo>, CaptureError> list_audio_devices() {
    // Defaults are read once, before either enumeration, and compared by name afterwards.
    const auto default_input = name_of(device::default_input_endpoint());
    const auto default_output = name_of(device::default_output_endpoint());
    std::vector<AudioDeviceInfo> devices;
    if (auto done = append_flow(devices, DeviceType::Input, default_input); !done) {
        return std::unexpected(std::move(done.error()));
    }
    // The output pass runs only after the input pass succeeded.
    if (auto done = append_flow(devices, DeviceType::Output, default_output); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return devices;
}

}  // namespace ravlin::capture
