#include "app/net/loopback_origin.h"

#include <gtest/gtest.h>

namespace ravlin::app::http {
namespace {

TEST(LoopbackOrigin, OnlyAnHttpOriginOnALoopbackAddressIsAccepted) {
    struct Case {
        std::string_view text;
        std::string_view origin;  // empty: refused
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://127.255.255.254", "http://127.255.255.254"},
        {"http://localhost:1", "http://localhost:1"},
        {"http://LOCALHOST:1", "http://LOCALHOST:1"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        // Not addresses: they would go to the resolver.
        {"http://127.256.0.1", ""},
        {"http://127.0.0.1234", ""},
        {"http://127.999.999.999", ""},
        {"http://127.0.0.1.evil.example", ""},
        // Other spellings of 127.0.0.1: the URL parser reads them as that address, and the
        // origin names it.
        {"http://127.0.0.01", "http://127.0.0.1"},
        {"http://127.1", "http://127.0.0.1"},
        {"http://0x7f.0.0.1", "http://127.0.0.1"},
        {"http://2130706433", "http://127.0.0.1"},
        {"http://127.0.0.1./", ""},
        {"http://localhost.evil.example", ""},
        {"http://[::ffff:127.0.0.1]", ""},
        {"http://[fe80::1%25lo]", ""},
        {"http://10.0.0.1", ""},
        {"http://0.0.0.0", ""},
        // Not an origin, or not http.
        {"https://127.0.0.1", ""},
        {"ftp://127.0.0.1", ""},
        {"http://127.0.0.1@evil.example", ""},
        {"http://127.0.0.1:8080@evil.example", ""},
        {"http://user@127.0.0.1", ""},
        {"http://:secret@127.0.0.1", ""},
        {"http://evil.example#@127.0.0.1", ""},
        {"http://evil.example?@127.0.0.1", ""},
        {"http://127.0.0.1/path", ""},
        {"http://127.0.0.1/?q", ""},
        {"http://127.0.0.1/#f", ""},
        {"http://127.0.0.1:99999", ""},
        {"127.0.0.1:8080", ""},
        {" http://127.0.0.1", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback_service_origin(c.text).value_or(""), c.origin) << c.text;
    }
}

}  // namespace
}  // namespace ravlin::app::http
