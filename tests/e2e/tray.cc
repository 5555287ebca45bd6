// The tray item over D-Bus, and the tools a test runs.
#include <cstdlib>

#include "tests/e2e/harness.h"
#include "tests/support/program.h"

namespace ravlin::e2e {

using test::DesktopSession;

// Runs the program for at most 60 s with only the given environment and returns its standard
// output followed by its error output, so a caller searching the text also sees what gdbus printed
// on failure.
std::string run_tool(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment) {
    const auto result = test::run_program(argv, 60s, {.environment = environment});
    return result.output + result.error_output;
}

// Waits up to 20 s for the watcher's next line; only a line starting with "registered " (11
// characters) sets the item's bus name, otherwise the item and bus stay empty and every later call
// goes to an empty destination.
TrayMenu::TrayMenu(DesktopSession& desktop) {
    const auto line = desktop.watcher_line(20s);
    if (!line || !line->starts_with("registered ")) return;
    m_item = line->substr(11);
    // Every gdbus call gets only this variable, so it talks to the desktop's private session bus.
    m_bus = "DBUS_SESSION_BUS_ADDRESS=" + desktop.env().at("DBUS_SESSION_BUS_ADDRESS");
}

std::string TrayMenu::menu_call(const std::vector<std::string>& method_and_args) {
    std::vector<std::string> argv{"gdbus",  "call", "--session",     "--timeout", "5",
                                  "--dest", m_item, "--object-path", "/MenuBar",  "--method"};
    argv.insert(argv.end(), method_and_args.begin(), method_and_args.end());
    return run_tool(argv, {m_bus});
}

std::string TrayMenu::activate() {
    return run_tool(
        {"gdbus", "call", "--session", "--timeout", "5", "--dest", m_item, "--object-path",
         "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"},
        {m_bus});
}

std::string TrayMenu::layout() {
    // Asks for the whole tree from the root item 0, at any depth, with an empty list of property
    // names.
    return menu_call({"com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
}

// For "<(7, {'label': <'Quit'>", the nearest "<(" before the label is found and atoi reads 7; -1
// when no label matches, and only the first matching label counts.
int TrayMenu::item_id(const std::string& text) {
    // Each entry reads "<(ID, {'label': <'TEXT'>, ...".
    const auto menu = layout();
    const auto at = menu.find("'label': <'" + text + "'>");
    if (at == std::string::npos) return -1;
    const auto open = menu.rfind("<(", at);
    return open == std::string::npos ? -1 : std::atoi(menu.c_str() + open + 2);
}

std::string TrayMenu::click(int id) {
    // The event carries a zero int32 as its data and a zero timestamp.
    return menu_call(
        {"com.canonical.dbusmenu.Event", "--", std::to_string(id), "clicked", "<int32 0>", "0"});
}

}  // namespace ravlin::e2e
