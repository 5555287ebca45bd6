/*
 * Table-driven tests of the data folder paths. Each iteration uses a ScopedEnv to set HOME and
 * XDG_DATA_HOME and restore them afterwards, so the rows do not affect one another or other tests.
 */
#include "common/data_dirs.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace ravlin::data_dirs {
namespace {

using ravlin::test::ScopedEnv;

TEST(DataDirs, XdgDataHomeOnlyWhenAbsolute) {
    struct Row {
        std::optional<std::string> xdg;
        const char* data{};
        const char* app{};
    };
    // A trailing slash is accepted; a relative, empty or unset XDG_DATA_HOME all fall back to
    // HOME's .local/share.
    const Row rows[] = {
        {"/srv/xdg", "/srv/xdg/ravlin/quillbox/data", "/srv/xdg/app.ravlin.recorder"},
        {"/srv/xdg/", "/srv/xdg/ravlin/quillbox/data", "/srv/xdg/app.ravlin.recorder"},
        {"relative/xdg", "/home/tester/.local/share/ravlin/quillbox/data",
         "/home/tester/.local/share/app.ravlin.recorder"},
        {"", "/home/tester/.local/share/ravlin/quillbox/data",
         "/home/tester/.local/share/app.ravlin.recorder"},
        {std::nullopt, "/home/tester/.local/share/ravlin/quillbox/data",
         "/home/tester/.local/share/app.ravlin.recorder"},
    };
    for (const auto& r : rows) {
        // Unset rows are traced as <unset> so they differ from the empty-string row.
        SCOPED_TRACE(r.xdg.value_or("<unset>"));
        ScopedEnv env;
        env.set("HOME", "/home/tester").set("XDG_DATA_HOME", r.xdg);
        auto data = data_folder();
        auto app = app_data_folder();
        ASSERT_TRUE(data) << data.error();
        ASSERT_TRUE(app) << app.error();
        // Compared after lexical normalisation, so separator differences from the trailing-slash
        // row do not matter.
        EXPECT_EQ(data->lexically_normal(), std::filesystem::path(r.data));
        EXPECT_EQ(app->lexically_normal(), std::filesystem::path(r.app));
    }
}

// A relative HOME is ignored just like an unset one, so the account's home from the password
// database is used, and the result depends on the machine running the test.
TEST(DataDirs, RelativeOrMissingHomeFallsBackToTheAccount) {
    for (const std::optional<std::string>& home :
         {std::optional<std::string>("relative"), std::optional<std::string>()}) {
        ScopedEnv env;
        env.set("HOME", home).set("XDG_DATA_HOME", std::nullopt);
        auto data = data_folder();
        // An account without an absolute home folder yields this error; both outcomes are
        // accepted.
        if (!data) {
            EXPECT_EQ(data.error(), "no home folder is known");
            continue;
        }
        EXPECT_TRUE(data->is_absolute()) << *data;
        EXPECT_TRUE(data->string().ends_with("/.local/share/ravlin/quillbox/data")) << *data;
    }
}

}  // namespace
}  // namespace ravlin::data_dirs
