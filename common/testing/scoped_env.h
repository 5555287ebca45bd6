// Moved to tests/support/scoped_env.h; this name stays until the state and upload tests include
// that.
#pragma once

#include "tests/support/scoped_env.h"

namespace ravlin::testing {
using ravlin::test::ScopedEnv;
}  // namespace ravlin::testing
