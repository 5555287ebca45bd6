// Test harness of the command layer: an in-process transport that records answers and channel
// packets, and an AppState on scripted capture devices (a mic fed by a scripted clock) in a
// temporary data folder, optionally signed in against the fake web service.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/bridge.h"
#include "app/state.h"
#include "app/upload/api.h"
#include "audio-capture/capture/audio_capture.h"
#include "audio-capture/capture/testing/fake_devices.h"
#include "audio-capture/capture/testing/step_session_clock.h"
#include "common/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace ravlin::commands::testing {

using namespace std::chrono_literals;

// Records every channel packet by callback id.
class RecordingSink final : public ChannelSink {
  public:
    bool deliver(std::uint32_t callback_id, std::string payload_json) override {
        bool accepted = false;
        {
            std::lock_guard lock(m_mutex);
            m_packets[callback_id].push_back(std::move(payload_json));
            accepted = m_accept;
        }
        // A refused packet is recorded too, so its waiters are woken as well.
        m_changed.notify_all();
        return accepted;
    }
    std::vector<std::string> packets(std::uint32_t id) {
        std::lock_guard lock(m_mutex);
        return m_packets[id];
    }
    // The "message" values in packet order, checking the numbering; the end notice is left out.
    std::vector<json::Value> messages(std::uint32_t id) {
        std::vector<json::Value> out;
        for (const auto& packet : packets(id)) {
            auto value = json::parse(packet);
            if (value && value->contains("message")) out.push_back((*value)["message"]);
        }
        return out;
    }
    // True once the end notice of `id` arrived within `timeout`.
    bool wait_end(std::uint32_t id, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            const auto& list = m_packets[id];
            return !list.empty() && list.back().find(R"("end":true)") != std::string::npos;
        });
    }
    // Waits until a message of `id` contains `needle`.
    bool wait_for_text(std::uint32_t id, const std::string& needle,
                       std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::ranges::any_of(m_packets[id], [&](const std::string& p) {
                return p.find(needle) != std::string::npos;
            });
        });
    }
    void set_accept(bool accept) {
        std::lock_guard lock(m_mutex);
        m_accept = accept;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint32_t, std::vector<std::string>> m_packets;
    bool m_accept = true;
};

// Counts the answers of one invoke (a responder must answer exactly once).
struct AnswerBox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Reply> replies;

    Responder::ReplyFn reply_fn() {
        // Notified under the lock: the waiting call destroys the box as soon as it sees a reply.
        return [this](Reply reply) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(reply));
            changed.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !replies.empty(); });
    }
};

// A 10 ms stereo block of a 440 Hz tone at 0.3.
inline std::vector<float> tone_block(std::size_t index) {
    constexpr std::size_t kFrames = 480;
    return test::tone(kFrames, {440, 440}, 0.3, 48000, index * kFrames);
}

struct HarnessOptions {
    std::optional<app::AuthEndpoints> endpoints;  // also the upload service (workers_url)
    bool real_encoder = true;
    CommandRuntime::Options runtime;
};

// An AppState on scripted devices plus a runtime and a recording sink.
class CommandHarness {
  public:
    explicit CommandHarness(HarnessOptions options = {}) {
        mic = std::make_shared<capture::testing::FakeEndpoint>("Mic", true,
                                                               capture::EndpointFormat{48000, 2});
        devices = std::make_shared<capture::testing::FakeDevices>();
        devices->endpoints = {mic};
        devices->default_input = mic;
        clock = std::make_shared<capture::testing::StepSessionClock>();
        hooks.devices = devices;
        hooks.clock = clock;
        if (options.real_encoder) hooks.encoder = capture::default_encoder_thread();
        hooks.watchdog_delay = 0ms;
        m_endpoints = options.endpoints;

        auto created = app::AppState::create(state_options());
        if (created) state = *created;
        runtime = std::make_unique<CommandRuntime>(std::move(options.runtime));
        sink = std::make_shared<RecordingSink>();
    }
    ~CommandHarness() {
        runtime->shutdown();
        state.reset();
    }

    [[nodiscard]] Origin origin() const { return Origin{"test page", sink}; }

    // The options `state` was made with: its data folder, the scripted devices, the services.
    app::AppStateOptions state_options() {
        app::AppStateOptions options;
        options.data_dir = dir.path() / "data";
        options.protector = app::make_fixed_key_protector(app::DataKey{7});
        options.auth_endpoints = m_endpoints;
        if (m_endpoints) {
            options.upload_hooks.make_client = [url = m_endpoints->workers_url] {
                return app::UploadClient(url);
            };
        }
        options.make_capture = [this] { return std::make_shared<capture::AudioCapture>(hooks); };
        return options;
    }

    // Feeds `blocks` more tone blocks to the open mic, one at each pause of the capture loop.
    void feed(std::size_t blocks) {
        for (std::size_t i = 0; i < blocks; ++i) {
            clock->add([devices = devices, index = m_fed++] {
                std::lock_guard lock(devices->mutex);
                if (devices->mic) {
                    devices->mic->deliver(tone_block(index));
                }
            });
        }
    }
    // Waits until every block given so far was fed.
    bool wait_fed(std::chrono::milliseconds timeout = 30s) { return clock->wait_drained(timeout); }

    // Invokes and waits for the answer; the Reply of the one answer (ok false, json "" on a
    // time-out). `answers` receives how many answers came.
    Reply call(const std::string& name, const std::string& args = "{}",
               std::chrono::milliseconds timeout = 30s) {
        auto box = std::make_shared<AnswerBox>();
        dispatch_command(state, Invoke{name, args, origin()}, Responder(name, box->reply_fn()),
                         *runtime);
        if (!box->wait(timeout)) return Reply{false, ""};
        std::lock_guard lock(box->mutex);
        return box->replies.front();
    }

    test::TempDir dir;
    std::shared_ptr<capture::testing::FakeEndpoint> mic;
    std::shared_ptr<capture::testing::FakeDevices> devices;
    std::shared_ptr<capture::testing::StepSessionClock> clock;
    capture::SessionHooks hooks;
    std::shared_ptr<app::AppState> state;
    std::unique_ptr<CommandRuntime> runtime;
    std::shared_ptr<RecordingSink> sink;

  private:
    std::optional<app::AuthEndpoints> m_endpoints;
    std::size_t m_fed = 0;
};

// A harness whose account, auth and upload services are all at `base_url` (the fake web
// service), each request bounded by `connect` and `total`.
inline std::unique_ptr<CommandHarness> harness_for_service(const std::string& base_url,
                                                           std::chrono::seconds connect,
                                                           std::chrono::seconds total) {
    HarnessOptions options;
    app::AuthEndpoints endpoints;
    endpoints.workers_url = base_url;
    endpoints.auth_url = base_url;
    endpoints.timeouts = {connect, total};
    options.endpoints = endpoints;
    return std::make_unique<CommandHarness>(std::move(options));
}

}  // namespace ravlin::commands::testing
