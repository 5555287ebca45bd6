// The driver's --service-origin check: only an http origin on a loopback address is accepted, so
// the driver can never send a sign-in or a recording to anything but a local test service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ravlin::commands {

// "http://127.0.0.1:8080" (also localhost, [::1], any 127.x.y.z; a trailing '/' is dropped) as
// the origin without a trailing '/'; else the reason it is refused. No path, query, user or
// fragment.
std::expected<std::string, std::string> loopback_service_origin(std::string_view text);

}  // namespace ravlin::commands
