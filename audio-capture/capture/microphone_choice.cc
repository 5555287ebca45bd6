/*
 * Chooses the capture endpoint used as the microphone. A wanted name is matched against the names
 * of input-capable endpoints. With no name, or when it is not found, the default input endpoint is
 * taken, and failing that the first input-capable one in list order. Every outcome is logged to
 * the capture target, and an empty pick is returned as an error text.
 */
#include "audio-capture/capture/microphone_choice.h"

#include "common/log.h"
#include "common/log_targets.h"

namespace ravlin::capture {
namespace {

spdlog::logger& log() { return ravlin::log::logger(ravlin::log::target::kCapture); }

// An endpoint without a name logs as an empty string.
std::string name_or_empty(const CaptureEndpoint& endpoint) { return endpoint.name().value_or(""); }

// The default capture endpoint, else the first capture endpoint, else none.
std::shared_ptr<CaptureEndpoint> pick_default_microphone(CaptureDevices& devices) {
    // The endpoints are listed only when there is no default input; a listing failure on this path
    // gives null rather than an error text.
    if (auto endpoint = devices.default_input_endpoint()) {
        log().info("Using default input device: {}", name_or_empty(*endpoint));
        return endpoint;
    }
    log().warn("No default input device, trying first available input device");
    auto endpoints = devices.list_endpoints();
    if (!endpoints) {
        log().error("Failed to enumerate input devices: {}", endpoints.error().to_string());
        return nullptr;
    }
    // Endpoints are tried in list order, and the first one that supports input is taken.
    for (auto& endpoint : *endpoints) {
        if (endpoint->supports_input()) {
            log().info("Using first available input device: {}", name_or_empty(*endpoint));
            return endpoint;
        }
    }
    log().error("No input devices available at all");
    return nullptr;
}

}  // namespace

// Only a listing failure while a name is wanted returns its own text; every other failure ends in
// "No microphone device available".
std::expected<std::shared_ptr<CaptureEndpoint>, std::string> choose_microphone(
    CaptureDevices& devices, const std::optional<std::string>& wanted) {
    std::shared_ptr<CaptureEndpoint> chosen;
    if (!wanted) {
        chosen = pick_default_microphone(devices);
    } else {
        auto endpoints = devices.list_endpoints();
        if (!endpoints) {
            std::string line =
                fmt::format("Failed to enumerate input devices: {}", endpoints.error().to_string());
            log().error("{}", line);
            return std::unexpected(line);
        }
        for (auto& endpoint : *endpoints) {
            if (!endpoint->supports_input()) continue;
            auto name = endpoint->name();
            // Names must match exactly; the first input endpoint with that name wins, and an
            // endpoint without a name never matches.
            if (name && *name == *wanted) {
                chosen = endpoint;
                break;
            }
        }
        if (chosen) {
            log().info("Using configured mic device: {}", *wanted);
        } else {
            // A wanted name that is not found does not fail the choice; the default pick below is
            // used instead.
            log().warn("Configured mic device '{}' not found, falling back to default", *wanted);
            chosen = pick_default_microphone(devices);
        }
    }
    if (!chosen) return std::unexpected(std::string("No microphone device available"));
    return chosen;
}

}  // namespace ravlin::capture
