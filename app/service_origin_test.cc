/*
 * Checks use_service_origin on AppStateOptions. An accepted loopback origin sets both auth URLs
 * and the upload client's base URL, without the trailing slash. A refused origin returns an error
 * mentioning loopback and leaves both fields as they were.
 */
#include <gtest/gtest.h>

#include "app/state.h"

namespace ravlin::app {
namespace {

TEST(LoopbackOrigin, TheStateOptionsTakeTheOriginForAccountAndUploadsOrStayUnchanged) {
    AppStateOptions options;
    ASSERT_TRUE(options.use_service_origin("http://127.0.0.1:8080/").has_value());
    ASSERT_TRUE(options.auth_endpoints.has_value());
    EXPECT_EQ(options.auth_endpoints->workers_url, "http://127.0.0.1:8080");
    EXPECT_EQ(options.auth_endpoints->auth_url, "http://127.0.0.1:8080");
    ASSERT_TRUE(options.upload_hooks.make_client);
    EXPECT_EQ(options.upload_hooks.make_client().base_url(), "http://127.0.0.1:8080");

    AppStateOptions refused;
    // 256 is above the 255 an IPv4 octet can hold, so this origin is refused even though it starts
    // with 127.
    const auto used = refused.use_service_origin("http://127.256.0.1:8080");
    ASSERT_FALSE(used.has_value());
    EXPECT_NE(used.error().find("loopback"), std::string::npos);
    EXPECT_FALSE(refused.auth_endpoints.has_value());
    EXPECT_FALSE(refused.upload_hooks.make_client);
}

}  // namespace
}  // namespace ravlin::app
