// A private D-Bus session bus for tests, and a real gnome-keyring Secret Service on it.
//
//   auto bus = ravlin::test::SessionBus::start();   // DBUS_SESSION_BUS_ADDRESS now points at it
//   ASSERT_TRUE(bus) << bus.error();
//   auto keyring = ravlin::test::Keyring::start((*bus)->address(), folder, "pw");
//   ... (*keyring)->stop();  ... Keyring::start(...) again: the same login keyring, unlocked ...
//
// The bus listens on a unix socket in its own folder and activates no services, so a Secret
// Service exists only while a Keyring runs. Both daemons are children of the test, die with the
// thread that started them (PR_SET_PDEATHSIG) and are stopped by their destructors. Every wait is
// bounded (start 10 s, stop 5 s). One thread uses an object at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ravlin::test {

class SessionBus {
  public:
    // Starts dbus-daemon and, when `export_address`, sets DBUS_SESSION_BUS_ADDRESS for this
    // process (restored by the destructor).
    static std::expected<std::unique_ptr<SessionBus>, std::string> start(
        bool export_address = true);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    [[nodiscard]] const std::string& address() const { return m_address; }

  private:
    SessionBus() = default;
    TempDir m_folder{"ravlin-bus"};
    std::string m_address;
    pid_t m_pid = -1;
    bool m_exported = false;
    std::optional<std::string> m_saved_address;
};

// gnome-keyring-daemon with only its secrets component, keeping its keyrings below `home`; the
// login keyring is created (first start) or unlocked with `password`. Start returns once the
// Secret Service answers on the bus.
class Keyring {
  public:
    static std::expected<std::unique_ptr<Keyring>, std::string> start(
        const std::string& bus_address, const std::filesystem::path& home,
        const std::string& password);
    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    // Ends the daemon (SIGTERM, then SIGKILL) and reaps it; the keyring files stay.
    void stop();
    // The environment a tool such as secret-tool needs to reach this keyring.
    [[nodiscard]] std::vector<std::string> environment() const;

  private:
    Keyring() = default;
    std::string m_bus_address;
    std::filesystem::path m_home;
    pid_t m_pid = -1;
};

}  // namespace ravlin::test
