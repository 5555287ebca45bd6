// The first run in the real window: the set-up wizard with its microphone probe (WebKit's
// getUserMedia through GStreamer to the private PulseAudio daemon), then the audio test's meter.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace ravlin::e2e {
namespace {

// Reads the settings the application stored in the data folder; a missing file or text that does
// not parse gives a default json::Value instead of failing the test here.
json::Value settings_file(const fs::path& data_folder) {
    std::ifstream in(data_folder / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto value = json::parse(text);
    return value ? *value : json::Value();
}

// The wizard's current step, from the first element carrying data-step; the optional chaining
// makes it undefined when no step is shown, so a comparison with a step name is simply false while
// the page changes.
const std::string kStep = "document.querySelector('[data-step]')?.dataset.step";

// Set-up not completed and no campaign chosen, so the signed-in application opens on the wizard
// instead of the main screen.
TEST(RealWindow, SetUpWizardWithItsMicrophoneProbeThenTheAudioTest) {
    json::Value settings = json::Value::object();
    settings["account"]["setup_completed"] = false;
    settings["account"]["campaign_id"] = nullptr;
    auto world = make_world(true, settings);
    ASSERT_EQ(world->error, "");
    // Taken before the window starts; the settings file is read from it only after Finish.
    const auto data = world->desktop->data_folder();

    AppWindow app(*world->desktop);
    ASSERT_TRUE(app.ok()) << app.failure();
    // On a timeout the page's visible text is printed to show where the application stopped
    // instead.
    ASSERT_TRUE(app.wait_for("[data-testid=setup-wizard]", 20s))
        << app.execute("return document.body.innerText;");
    app.screenshot("wizard-microphone");

    // The microphone probe: a real stream from the sound server, allowed for our own page.
    ASSERT_TRUE(app.click("xpath://*[@data-step='mic-permission']//button"));
    // The step shows its success mark once the probe's stream came from the private sound server;
    // bounded to 15 s.
    ASSERT_TRUE(
        app.wait_until("document.querySelector('[data-step=mic-permission] .text-success')", 15s))
        << app.execute("return document.body.innerText;");
    app.screenshot("wizard-microphone-granted");
    // The same XPath now reaches the step's button again, which moves on from the granted probe.
    ASSERT_TRUE(app.click("xpath://*[@data-step='mic-permission']//button"));

    // The sound server's microphone, chosen from the list.
    ASSERT_TRUE(app.wait_until(kStep + " === 'device-selection'", 5s));
    // The option is awaited rather than read at once, since the list may fill after the step
    // appears; on a timeout the options' text is printed.
    ASSERT_TRUE(
        app.wait_for("xpath://select[@id='setup-device']/option[contains(., 'Ravlin Test "
                     "Microphone')]",
                     10s))
        << app.execute("return document.getElementById('setup-device').innerText;");
    app.screenshot("wizard-device");
    // The select is clicked open first, then its option, through real input events.
    ASSERT_TRUE(app.click("#setup-device"));
    ASSERT_TRUE(app.click(
        "xpath://select[@id='setup-device']/option[contains(., 'Ravlin Test Microphone')]"));
    // Kept to compare with the stored microphone device at the end of the wizard.
    const auto chosen = app.execute("return document.getElementById('setup-device').value;");
    ASSERT_TRUE(chosen.is_string() && !chosen.get<std::string>().empty()) << chosen;
    ASSERT_TRUE(app.click("xpath://*[@data-step='device-selection']//button"));

    // System audio: the output's monitor answers.
    ASSERT_TRUE(app.wait_until(kStep + " === 'system-audio'", 5s));
    // The system-audio check gets a longer bound (20 s) than the step change before it.
    ASSERT_TRUE(
        app.wait_until("document.querySelector('[data-step=system-audio] .text-success')", 20s))
        << app.execute("return document.body.innerText;");
    app.screenshot("wizard-system-audio");
    ASSERT_TRUE(app.click("[data-testid=setup-finish]"));
    ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 10s));
    // Read only once the main screen is shown.
    const auto stored = settings_file(data);
    EXPECT_EQ(stored["account"]["setup_completed"], true) << stored;
    EXPECT_EQ(stored["audio"]["mic_device_id"], chosen) << stored;

    // The audio test: the page's own microphone stream moves the microphone meter.
    ASSERT_TRUE(app.click("[aria-label='Testar áudio']"));
    // parseInt of the meter's text is NaN while it is empty, and NaN > 0 is false, so this waits
    // for a real non-zero level.
    EXPECT_TRUE(
        app.wait_until("parseInt(document.querySelector('[data-testid=level-percent]')"
                       ".textContent) > 0",
                       10s))
        << app.execute("return document.body.innerText;");
    app.screenshot("main-audio-test");
    ASSERT_TRUE(app.click("[aria-label='Parar teste']"));
}

// Signed out at the start: the sign-in link, opened while the application runs, reaches it
// through a second process; then the wizard, and a campaign from the service's list.
TEST(RealWindow, FirstRunSignsInByADeepLinkAndPicksACampaign) {
    // Signed out: the data folder is not seeded, so the sign-in screen comes first.
    auto world = make_world(false);
    ASSERT_EQ(world->error, "");
    auto& service = *world->service;
    const auto data = world->desktop->data_folder();
    AppOptions options;
    // Points the application at the fake service, so the deep link's code is exchanged there.
    options.args = {"--service-origin", service.origin()};
    AppWindow app(*world->desktop, options);
    ASSERT_TRUE(app.ok()) << app.failure();
    ASSERT_TRUE(app.wait_for("[data-testid=connect-button]", 20s))
        << app.execute("return document.body.innerText;");
    app.screenshot("login");

    // A second instance given the link in the same desktop; it is expected to exit with 0 while
    // the first window moves on to the wizard.
    test::Child second(
        {RAVLIN_RECORDER, "ravlin-recorder://auth?code=code-1&email=player%40example.com"},
        world->desktop->child_options());
    EXPECT_EQ(second.wait_exit_code(20s), 0);
    ASSERT_TRUE(app.wait_for("[data-testid=setup-wizard]", 20s))
        << app.execute("return document.body.innerText;");
    // Exactly one exchange request: the code was exchanged once.
    EXPECT_EQ(service.requests("exchange").size(), 1u);
    // The bridge's answer carries the command's result under "value".
    const auto auth = app.invoke("get_auth_status")["value"];
    EXPECT_EQ(auth["is_authenticated"], true) << auth;
    EXPECT_EQ(auth["email"], "player@example.com") << auth;

    // Through the wizard with its defaults.
    ASSERT_TRUE(app.click("xpath://*[@data-step='mic-permission']//button"));
    ASSERT_TRUE(app.wait_until(
        "document.querySelector('[data-step=mic-permission] .text-success')", 15s));
    ASSERT_TRUE(app.click("xpath://*[@data-step='mic-permission']//button"));
    ASSERT_TRUE(app.wait_until(kStep + " === 'device-selection'", 5s));
    // The device step is left with whatever device it preselected.
    ASSERT_TRUE(app.click("xpath://*[@data-step='device-selection']//button"));
    ASSERT_TRUE(app.wait_until(kStep + " === 'system-audio'", 5s));
    ASSERT_TRUE(app.click("[data-testid=setup-finish]"));
    ASSERT_TRUE(app.wait_for("[data-testid=main-screen]", 10s));

    // The campaign picker lists the service's campaigns; picking one allows recording.
    EXPECT_TRUE(app.execute("return document.querySelector(\"[aria-label='Start recording']\")"
                            ".disabled;") == true);
    // The picker's control is matched by a class substring; on failure the header's markup is
    // printed.
    ASSERT_TRUE(app.wait_for("header [class*='control']", 10s))
        << app.execute("return document.querySelector('header').outerHTML;");
    ASSERT_TRUE(app.click("header [class*='control']"));
    ASSERT_TRUE(
        app.wait_for("xpath://*[contains(@class, 'option')][contains(., 'Night Market')]", 10s))
        << app.execute("return document.body.innerText;");
    app.screenshot("main-campaign-picker");
    ASSERT_TRUE(app.click("xpath://*[contains(@class, 'option')][contains(., 'Night Market')]"));
    ASSERT_TRUE(
        app.wait_until("!document.querySelector(\"[aria-label='Start recording']\").disabled", 5s));
    // The picked campaign's id must be persisted to the settings file, not only shown.
    EXPECT_EQ(settings_file(data)["account"]["campaign_id"],
              "c2d4f6a8-1b3d-4e5f-8a7b-9c0d1e2f3a4b");
    // At least once, as the list may be fetched more than once.
    EXPECT_GE(service.requests("campaigns").size(), 1u);
}

}  // namespace
}  // namespace ravlin::e2e
