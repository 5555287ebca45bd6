// A damaged key file (auth.key of the wrong length): the start cannot open the sealed sign-in, so
// the user is signed out and the file is set aside; the next sign-in seals with a new key, and the
// upload that waited for a sign-in goes at the next start. The real user protector on the data
// folder's key file (no Secret Service), the in-process fake web service.
#include <gtest/gtest.h>

#include "app/account/data_protector.h"
#include "app/testing/lifecycle_fixture.h"
#include "app/uploads.h"
#include "tests/support/temp_dir.h"

namespace ravlin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kMachineSession;
using testing::kNow;

class DamagedKeyTest : public testing::LifecycleTest {
  public:
    void restart() {
        m_state.reset();
        m_state = create();
        ASSERT_NE(m_state, nullptr);
    }
    void sign_in_by_link() {
        ASSERT_TRUE(m_state->start_sign_in());
        auto signed_in = m_state->sign_in_with_machine_session(kMachineSession, std::nullopt);
        ASSERT_TRUE(signed_in) << signed_in.error().message;
        ASSERT_TRUE(m_state->auth_snapshot().is_authenticated);
    }
    [[nodiscard]] fs::path key_file() const { return m_dir.path() / "data" / "auth.key"; }
};

TEST_F(DamagedKeyTest, TheKeyFileIsSetAsideAndAfterTheNextSignInTheWaitingUploadGoes) {
    m_make_protector = [key = key_file()] {
        return make_user_protector({key, false, 3000ms, [] { return kNow; }});
    };
    restart();
    sign_in_by_link();
    const std::string key = test::read_file(key_file());
    ASSERT_EQ(key.size(), 32U);
    test::write_file(key_file(), key.substr(0, 20));

    restart();
    EXPECT_FALSE(m_state->auth_snapshot().is_authenticated);
    EXPECT_FALSE(fs::exists(key_file()));
    const fs::path aside = key_file().parent_path() / ("auth.key.damaged-" + std::to_string(kNow));
    // Compared without printing: they are key bytes.
    EXPECT_TRUE(test::read_file(aside) == key.substr(0, 20)) << "the damaged bytes are not kept";
    EXPECT_EQ(logs().count("WARN quillbox_lib::state: The key file is damaged: set aside as "
                           "auth.key.damaged-" +
                           std::to_string(kNow)),
              1);

    // A recording stopped while signed out waits for a sign-in.
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    write_chunk(id, 0, 1.0);
    ASSERT_EQ(m_state->finish_recording().value(), StopOutcome::SignedOut);
    EXPECT_EQ(job_field(id, "status"), "pending");

    sign_in_by_link();
    EXPECT_EQ(test::read_file(key_file()).size(), 32U);
    restart();
    EXPECT_TRUE(m_state->auth_snapshot().is_authenticated);
    const fs::path file = folder(id) / ("session_" + id + ".mp3");
    service().expect_file(file.filename().string(), file.string());
    ASSERT_EQ(resume_unfinished_uploads(m_state, hooks_reporting_completion()).value(), true);
    ASSERT_TRUE(m_completed.second.recv_for(60s));
    EXPECT_EQ(job_field(id, "status"), "completed");
    ASSERT_EQ(service().uploads().size(), 1U);
    EXPECT_TRUE(service().uploads()[0].completed);
    EXPECT_TRUE(service().violations().empty());
    m_state->release_upload_signal();
    wait_for_worker_end();
}

}  // namespace
}  // namespace ravlin::app
