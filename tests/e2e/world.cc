// The world a test runs in: the sound server, the fake service as a program, the private
// desktop and its data folder seeded through the headless driver.
#include <cstdlib>
#include <sstream>

#include "tests/e2e/harness.h"
#include "tests/support/program.h"

namespace ravlin::e2e {

using test::DesktopSession;

namespace {

// Status 0 means no reply came; a body that is not JSON comes back as a JSON string, so callers
// always get a value.
json::Value parsed_body(const fake_service::ServiceProcess::Reply& reply) {
    if (reply.status == 0) return json::Value("no answer");
    auto value = json::parse(reply.body);
    return value ? *value : json::Value(reply.body);
}

}  // namespace

// Null when the service program does not start.
std::unique_ptr<FakeServiceControl> FakeServiceControl::start(
    const std::vector<std::string>& args) {
    auto program = fake_service::ServiceProcess::start(RAVLIN_FAKE_SERVICE, args);
    if (!program) return nullptr;
    auto service = std::unique_ptr<FakeServiceControl>(new FakeServiceControl());
    service->m_program = std::move(*program);
    return service;
}

FakeServiceControl::~FakeServiceControl() = default;

int FakeServiceControl::port() const { return m_program->port(); }

json::Value FakeServiceControl::get(const std::string& path) const {
    return parsed_body(m_program->get(path));
}

// Only a 200 reply gives bytes; any other status, including no reply, gives nullopt.
std::optional<std::string> FakeServiceControl::get_bytes(const std::string& path) const {
    auto reply = m_program->get(path);
    if (reply.status != 200) return std::nullopt;
    return std::move(reply.body);
}

json::Value FakeServiceControl::post(const std::string& path, const json::Value& body) const {
    return parsed_body(m_program->post(path, json::compact(body)));
}

// Each call fetches the service's whole request record and keeps those whose endpoint field
// matches; a non-array answer, such as "no answer", gives an empty list.
std::vector<json::Value> FakeServiceControl::requests(const std::string& endpoint) const {
    std::vector<json::Value> out;
    const auto all = get("/_fake/requests");
    if (!all.is_array()) return out;
    for (const auto& r : all) {
        if (r.contains("endpoint") && r["endpoint"] == endpoint) out.push_back(r);
    }
    return out;
}

// Returns an empty string on success, otherwise the first failure's text; the settings are applied
// only after the sign-in and start run has succeeded.
std::string seed_data_folder(const DesktopSession& desktop, const FakeServiceControl& service,
                             const std::string& code, const json::Value& settings) {
    // The driver runs the lines of one input side by side: the sign-in button is pressed in a run
    // of its own, then the link's code signs in, as a user's sign-in does.
    const auto run = [&](const std::vector<json::Value>& lines) -> std::string {
        test::ProgramOptions options;
        // Each request is one compact JSON line on the driver's standard input.
        for (const auto& line : lines) options.input += json::compact(line) + "\n";
        options.environment = desktop.child_options().environment;
        const auto result =
            test::run_program({RAVLIN_HEADLESS_DRIVER, "--data-dir", desktop.data_folder().string(),
                               "--service-origin", service.origin()},
                              30s, options);
        if (result.exit_code != 0) return "headless driver failed: " + result.error_output;
        std::istringstream answers(result.output);
        std::size_t ok = 0;
        for (std::string line; std::getline(answers, line);) {
            auto value = json::parse(line);
            if (value && value->contains("ok") && (*value)["ok"] == true) ++ok;
        }
        // Success needs one answer with ok true for every line sent.
        return ok == lines.size() ? std::string() : "seeding answers: " + result.output;
    };
    if (auto started = run({{{"id", 1}, {"cmd", "start_sign_in"}}}); !started.empty()) {
        return started;
    }
    json::Value sign_in = {{"id", 1}, {"cmd", "handle_auth_code"}};
    sign_in["args"] = {{"code", code}, {"email", "player@example.com"}};
    json::Value update = {{"id", 2}, {"cmd", "update_settings"}};
    update["args"] = {{"partial", settings}};
    return run({sign_in, update});
}

// The desktop goes first, then the service, then the tone writer before the daemon whose FIFO it
// writes; the upload variable make_world set for the whole process is removed.
World::~World() {
    desktop.reset();
    service.reset();
    pipe_tone.reset();
    pulse.reset();
    ::unsetenv("RAVLIN_RECORDER_UPLOAD_URL");
}

// On each failure the error is set and the partly built world is returned, so callers must check
// error before using any member.
std::unique_ptr<World> make_world(bool signed_in, json::Value settings, bool real_time_mic,
                                  std::uint32_t sink_rate) {
    auto world = std::make_unique<World>();
    test::PulseDaemonOptions pulse;
    pulse.sink_tone_hz = 1000;
    pulse.sink_rate = sink_rate;
    if (real_time_mic) pulse = test::with_pipe_microphone(pulse);
    auto daemon = test::PulseDaemon::start(pulse);
    if (!daemon) {
        world->error = "PulseAudio: " + daemon.error();
        return world;
    }
    world->pulse = std::move(*daemon);
    if (real_time_mic) {
        // The tone writer is made after the daemon because the FIFO's path comes from it.
        world->pipe_tone = std::make_unique<PipeTone>(world->pulse->pipe_path());
        if (!world->pipe_tone->open()) {
            world->error = "the pipe source's FIFO cannot be opened";
            return world;
        }
    }
    world->service =
        FakeServiceControl::start({"--bridge-code", "code-1:refresh-1", "--user-id", kUser});
    if (!world->service) {
        world->error = "fake_service did not start";
        return world;
    }
    ::setenv("RAVLIN_RECORDER_UPLOAD_URL", world->service->origin().c_str(), 1);
    world->desktop.emplace();
    // Account defaults are added only where the caller's settings lack them, and the seeding's
    // result becomes the error, empty on success.
    if (signed_in) {
        auto& account = settings["account"];
        if (!account.contains("campaign_id")) account["campaign_id"] = kCampaign;
        if (!account.contains("setup_completed")) account["setup_completed"] = true;
        world->error = seed_data_folder(*world->desktop, *world->service, "code-1", settings);
    }
    return world;
}

}  // namespace ravlin::e2e
