// What the app:// scheme answers for a request URI: the embedded front end at the origin
// app://localhost only, "/" as "/index.html", query and fragment ignored, an exact table lookup
// with no decoding. Anything else is a 404 with an empty text/plain body; a damaged entry a 500.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/assets/asset_table.h"

namespace ravlin::fw {

struct AppResponse {
    int status = 0;
    std::string reason;
    std::string body;
    std::string content_type;
};

// `find`: the table lookup (find_asset; tests give others).
AppResponse answer_app_request(
    std::string_view uri, const std::function<const Asset*(std::string_view)>& find = find_asset);

}  // namespace ravlin::fw
