// The one rule for a service origin given on the command line (--service-origin, both programs):
// an http origin on a loopback address, so that sign-in codes and tokens can only go to a local
// test service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ravlin::app::http {

// "http://127.0.0.1:8080" (also localhost, [::1], any address of 127.0.0.0/8 as is_loopback_host
// reads it; a trailing '/' is dropped) as the origin without a trailing '/'; else the reason it is
// refused. No path, query, user-info or fragment.
std::expected<std::string, std::string> loopback_service_origin(std::string_view text);

}  // namespace ravlin::app::http
