// Sign-in links in the real window: one this application did not ask for (the sign-in button was
// not pressed) signs nobody in and sends nothing to the service, whether it starts the program or
// reaches the running one, and the sign-in screen says so; after the button, the link signs in,
// also when the program was closed in between and the link starts it again. Once signed in, a
// link signs nobody else in, and the screen says so.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace ravlin::e2e {
namespace {

const std::string kStrangerLink =
    "ravlin-recorder://auth?code=code-1&email=attacker%40evil.example";
const std::string kOwnLink = "ravlin-recorder://auth?code=code-1&email=player%40example.com";
constexpr const char* kIgnored =
    "Ignored 1 sign-in deep link(s): no sign-in was started in this application";

bool signed_in(AppWindow& app) {
    return app.invoke("get_auth_status")["value"]["is_authenticated"] == true;
}

// Signed out, the fake service as the program's service, a fake browser for the sign-in button.
class RealWindowSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(world->error, "");
        world->desktop->install_fake_browser(browser_log);
        options.args = {"--service-origin", world->service->origin()};
    }

    std::unique_ptr<World> world = make_world(false);
    const std::filesystem::path browser_log = world->desktop->root() / "browser.txt";
    AppOptions options;
};

TEST_F(RealWindowSignIn, AnUnaskedLinkSignsNobodyInAndTheScreenSaysSoTheButtonThenSignsIn) {
    auto& service = *world->service;
    // A program started by a link nobody here asked for.
    options.args.push_back(kStrangerLink);
    AppWindow app(*world->desktop, options);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=sign-in-notice][data-notice=unsolicited]", 20s))
        << app.execute("return document.body.innerText;");
    EXPECT_NE(app.execute("return document.querySelector('[data-testid=sign-in-notice]')"
                          ".textContent;")
                  .get<std::string>()
                  .find("Chegou um link de login que este aplicativo não pediu"),
              std::string::npos);
    app.screenshot("login-unsolicited-link");

    // The same link handed to the running program.
    EXPECT_GE(app.log().count(kIgnored), 1u);  // the start link
    const std::size_t before = app.log().size();
    test::Child second({RAVLIN_RECORDER, kStrangerLink}, world->desktop->child_options());
    EXPECT_EQ(second.wait_exit_code(20s), 0);
    EXPECT_TRUE(app.log().wait_for(kIgnored, 10s, before));
    EXPECT_FALSE(signed_in(app));
    EXPECT_TRUE(service.requests("exchange").empty());
    EXPECT_TRUE(app.find("[data-testid=setup-wizard]").empty());

    // The button: the notice goes, and the link the service sends back signs in.
    ASSERT_TRUE(press_sign_in(app, browser_log));
    EXPECT_TRUE(app.find("[data-testid=sign-in-notice]").empty());
    test::Child own({RAVLIN_RECORDER, kOwnLink}, world->desktop->child_options());
    EXPECT_EQ(own.wait_exit_code(20s), 0);
    ASSERT_TRUE(app.wait_for("[data-testid=setup-wizard]", 20s))
        << app.execute("return document.body.innerText;");
    EXPECT_EQ(service.requests("exchange").size(), 1u);
    EXPECT_EQ(app.invoke("get_auth_status")["value"]["email"], "player@example.com");
}

// Signed in, another account's link handed to the running program signs nobody in; the screen the
// user is on (the set-up wizard) says so and names the signed-in account.
TEST_F(RealWindowSignIn, ALinkWhileSignedInSignsNobodyElseInAndTheScreenNamesTheAccount) {
    AppWindow app(*world->desktop, options);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=connect-button]", 20s));
    ASSERT_TRUE(press_sign_in(app, browser_log));
    test::Child own({RAVLIN_RECORDER, kOwnLink}, world->desktop->child_options());
    EXPECT_EQ(own.wait_exit_code(20s), 0);
    ASSERT_TRUE(app.wait_for("[data-testid=setup-wizard]", 20s))
        << app.execute("return document.body.innerText;");

    const std::size_t before = app.log().size();
    test::Child stranger({RAVLIN_RECORDER, kStrangerLink}, world->desktop->child_options());
    EXPECT_EQ(stranger.wait_exit_code(20s), 0);
    EXPECT_TRUE(
        app.log().wait_for("Ignored 1 sign-in deep link(s): already signed in", 10s, before));
    ASSERT_TRUE(app.wait_for("[data-testid=sign-in-notice][data-notice=signedIn]", 20s))
        << app.execute("return document.body.innerText;");
    // Over the wizard, which leads neither to Settings nor to a sign-out, it says what is left.
    EXPECT_EQ(app.execute("return document.querySelector('[data-testid=sign-in-notice]')"
                          ".textContent;")
                  .get<std::string>(),
              "Chegou um link de login enquanto player@example.com está conectado, então ele foi "
              "ignorado. Quando terminar a configuração inicial, você poderá se desconectar em "
              "Configurações para usar outra conta.");
    app.screenshot("wizard-signed-in-link");
    EXPECT_FALSE(app.find("[data-testid=setup-wizard]").empty());
    EXPECT_EQ(world->service->requests("exchange").size(), 1u);
    EXPECT_EQ(app.invoke("get_auth_status")["value"]["email"], "player@example.com");
}

TEST_F(RealWindowSignIn, TheButtonPressedBeforeARestartLetsTheLinkThatStartsTheProgramSignIn) {
    {
        AppWindow app(*world->desktop, options);
        ASSERT_TRUE(app.ok()) << app.failure();
        ASSERT_TRUE(app.wait_for("[data-testid=connect-button]", 20s));
        ASSERT_TRUE(press_sign_in(app, browser_log));
    }  // the program quits before the browser sends the user back

    options.args.push_back(kOwnLink);
    AppWindow app(*world->desktop, options);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=setup-wizard]", 20s))
        << app.execute("return document.body.innerText;");
    EXPECT_EQ(world->service->requests("exchange").size(), 1u);
    EXPECT_TRUE(signed_in(app));
}

}  // namespace
}  // namespace ravlin::e2e
