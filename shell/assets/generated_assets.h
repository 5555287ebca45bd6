// Declarations of the table that ravlin-asset-gen writes (generated_assets.cc in the build tree).
#pragma once

#include <cstddef>

#include "shell/assets/asset_table.h"

namespace ravlin::fw::generated {

extern const Asset kAssets[];
extern const std::size_t kAssetCount;
extern const RgbaImage kWindowIcon;
extern const RgbaImage kTrayIcon;

}  // namespace ravlin::fw::generated
