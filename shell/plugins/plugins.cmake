# The shell's plugins: deep links and single instance, opener, process restart, signed updates.
# Plain units over GLib/GIO, the HTTP client of app/net and libsodium; no GTK.
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PLUGIN_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(_plugins_dir ${CMAKE_CURRENT_LIST_DIR})
ravlin_glob_library(ravlin_plugins ${_plugins_dir} EXCLUDE "/plugins/testing/")
# ravlin_net: the HTTP client (the updater's downloads) and its URL and loopback rules.
target_link_libraries(ravlin_plugins PUBLIC ravlin_net ravlin_permissions PkgConfig::GIO_UNIX
  PkgConfig::SODIUM)

# The rest are test helpers, child programs and tests.
if(NOT BUILD_TESTING)
  return()
endif()

# Test-only helpers: a loopback manifest/payload server and minisign-signed vectors.
add_library(ravlin_plugins_testing STATIC
  ${_plugins_dir}/testing/update_server.cc
  ${_plugins_dir}/testing/signing.cc)
target_link_libraries(ravlin_plugins_testing PUBLIC ravlin_plugins ravlin_test_support
  PkgConfig::PLUGIN_HTTPLIB)

add_executable(plugins_instance_child ${_plugins_dir}/testing/instance_child_main.cc)
target_link_libraries(plugins_instance_child PRIVATE ravlin_plugins)
add_executable(plugins_install_child ${_plugins_dir}/testing/install_child_main.cc)
target_link_libraries(plugins_install_child PRIVATE ravlin_plugins)
add_executable(plugins_restart_child ${_plugins_dir}/testing/restart_child_main.cc)
target_link_libraries(plugins_restart_child PRIVATE ravlin_plugins)
add_executable(plugins_download_child ${_plugins_dir}/testing/download_child_main.cc)
target_link_libraries(plugins_download_child PRIVATE ravlin_plugins)

set(_plugin_programs
  PLUGINS_INSTANCE_CHILD="$<TARGET_FILE:plugins_instance_child>"
  PLUGINS_INSTALL_CHILD="$<TARGET_FILE:plugins_install_child>"
  PLUGINS_RESTART_CHILD="$<TARGET_FILE:plugins_restart_child>"
  PLUGINS_DOWNLOAD_CHILD="$<TARGET_FILE:plugins_download_child>")

ravlin_add_gtest(plugins_deep_link_test LABELS plugins hardening
  SOURCES
    ${_plugins_dir}/deep_link/deep_link_test.cc
    ${_plugins_dir}/deep_link/single_instance_test.cc
    ${_plugins_dir}/deep_link/registration_test.cc
  LIBS ravlin_plugins TIMEOUT 60
  CASE_LABELS hardening-2:DeepLinkPlugin.UnaskedSignInLinksAreDroppedAndThePageIsTold
    hardening-3:DeepLinkPlugin.ADroppedSignInLinkTellsThePageWhy)
target_compile_definitions(plugins_deep_link_test PRIVATE ${_plugin_programs})
add_dependencies(plugins_deep_link_test plugins_instance_child)

ravlin_add_gtest(plugins_deep_link_hardening_test LABELS plugins hardening
  SOURCES
    ${_plugins_dir}/deep_link/sign_in_links_test.cc
    ${_plugins_dir}/deep_link/registration_refusal_test.cc
    ${_plugins_dir}/deep_link/single_instance_peers_test.cc
  LIBS ravlin_plugins TIMEOUT 60
  CASE_LABELS tidy:PeersTest.AFailedHandOverIsAnErrorOfTheSecondProcessWithOrWithoutLinks
    hardening-2:SignInLinks.WithNoSignInStartedNoSignInOrUnreadableLinkReachesThePage)
target_compile_definitions(plugins_deep_link_hardening_test PRIVATE ${_plugin_programs}
  RAVLIN_SIGN_IN_LINKS="${PROJECT_SOURCE_DIR}/tests/support/sign_in_links.json")
add_dependencies(plugins_deep_link_hardening_test plugins_instance_child)

# The instance folder chosen by real processes: the runtime folder's, else one under the data
# folder.
ravlin_add_gtest(plugins_instance_folder_test LABELS plugins hardening-3
  SOURCES ${_plugins_dir}/deep_link/instance_folder_test.cc
  LIBS ravlin_plugins TIMEOUT 60)
target_compile_definitions(plugins_instance_folder_test PRIVATE ${_plugin_programs})
add_dependencies(plugins_instance_folder_test plugins_instance_child)

# Processes that see no /proc meet through the instance folder's own path.
ravlin_add_gtest(plugins_instance_without_proc_test LABELS plugins
  SOURCES ${_plugins_dir}/deep_link/instance_without_proc_test.cc
  LIBS ravlin_plugins TIMEOUT 60
  CASE_LABELS kept-3:WithoutProcTest.ALaterProcessHandsItsLinkToTheFirstWhicheverSeesProc
    kept-3:WithoutProcTest.AFolderPathTooLongForASocketAddressCannotBeHandedOverWithoutProc)
target_compile_definitions(plugins_instance_without_proc_test PRIVATE ${_plugin_programs})
add_dependencies(plugins_instance_without_proc_test plugins_instance_child)

# The registered entry through the system's own openers (xdg-utils' xdg-open, GLib's gio).
ravlin_add_gtest(plugins_deep_link_openers_test LABELS plugins newcomer
  SOURCES ${_plugins_dir}/deep_link/registration_openers_test.cc
  LIBS ravlin_plugins TIMEOUT 90
  CASE_LABELS slow:OpenersTest.XdgOpenAndGioStartTheProgramWithTheLink)

ravlin_add_gtest(plugins_opener_process_test LABELS plugins tidy
  SOURCES
    ${_plugins_dir}/opener/opener_test.cc
    ${_plugins_dir}/process/process_test.cc
    ${_plugins_dir}/plugins_test.cc
  LIBS ravlin_plugins TIMEOUT 60)
target_compile_definitions(plugins_opener_process_test PRIVATE ${_plugin_programs})
add_dependencies(plugins_opener_process_test plugins_restart_child)

ravlin_add_gtest(plugins_updater_test LABELS plugins
  SOURCES
    ${_plugins_dir}/updater/minisign_test.cc
    ${_plugins_dir}/updater/semver_test.cc
    ${_plugins_dir}/updater/updater_test.cc
    ${_plugins_dir}/updater/install_test.cc
    ${_plugins_dir}/updater/mutation_test.cc
  LIBS ravlin_plugins_testing TIMEOUT 120
  CASE_LABELS hardening-2:UpdaterTest.AnEndlessErrorBodyEndsTheFetchAtOnceWithItsStatus
    tidy-2:UpdaterTest.AnEndlessErrorBodyEndsTheFetchAtOnceWithItsStatus)
target_compile_definitions(plugins_updater_test PRIVATE ${_plugin_programs})
add_dependencies(plugins_updater_test plugins_install_child plugins_download_child)

ravlin_add_gtest(plugins_update_binding_test LABELS plugins hardening
  SOURCES ${_plugins_dir}/updater/update_binding_test.cc
  LIBS ravlin_plugins_testing TIMEOUT 120)
target_compile_definitions(plugins_update_binding_test PRIVATE ${_plugin_programs})
add_dependencies(plugins_update_binding_test plugins_restart_child)

ravlin_add_gtest(plugins_update_cleanup_test LABELS plugins tidy
  SOURCES ${_plugins_dir}/updater/stale_downloads_test.cc
  LIBS ravlin_plugins_testing TIMEOUT 60)
