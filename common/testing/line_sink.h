// Moved to tests/support/log_capture.h; this name stays until the upload tests include that.
#pragma once

#include "tests/support/log_capture.h"

namespace ravlin::testing {
using ravlin::test::LineSink;
}  // namespace ravlin::testing
