// The embedded manager as a program reaches it through the manager interface: what it tells of
// itself, and the wait for its next change that serve sleeps on.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <vector>

#include "casfax.h"
#include "casfax_manager.h"
#include "casfax_managers.h"
#include "support/manager_fixture.h"

namespace casfax {
namespace {

class ManagerInterface : public testing::ManagerFixture {
 protected:
  manager::Manager& managed() { return *manager_; }
};

// Whether `fd` is readable within `ms` milliseconds.
bool Readable(int fd, int ms) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, ms) == 1;
}

TEST_F(ManagerInterface, TellsItsStationFolderAndRedialLimits) {
  EXPECT_EQ(managed().station().number, manager::Station{}.number);
  EXPECT_EQ(managed().state_folder(), spool());
  EXPECT_EQ(managed().page_options().ghostscript, manager::PageOptions{}.ghostscript);
  EXPECT_EQ(managed().redials().max_dials, manager::Redials{}.max_dials);
  manager::Redials limits;
  limits.max_dials = 2;
  limits.wait_seconds = 30;
  managed().SetRedials(limits);
  EXPECT_EQ(managed().redials().max_dials, 2u);
  // A send submitted now keeps the limits, and is among the events with a dial record.
  FAXSETEVENT(static_cast<LONG>(clock_.Now() / 86400 + 1), 0);
  const SHORT handle = FAXSENDONEFILE(Write("a.txt", "a"), "5550123");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(managed().EventsWithDials(), std::vector<SHORT>{handle});
  const auto dials = managed().Dials(handle);
  ASSERT_TRUE(dials.has_value());
  EXPECT_EQ(dials->limits.max_dials, 2u);
  EXPECT_EQ(dials->limits.wait_seconds, 30);
  EXPECT_EQ(dials->dials, 0u);
  EXPECT_FALSE(managed().Report(handle).has_value());
  EXPECT_FALSE(managed().FaxPages(handle).has_value());
  EXPECT_TRUE(managed().SubmittedFile(handle, 1).has_value());
  EXPECT_FALSE(managed().Dials(-1).has_value());
}

// Another process's changes (here a second manager over the spool, which answers while it lives)
// make the descriptor readable until they are cleared; NextChange names the moment a task falls
// due.
TEST_F(ManagerInterface, ChangeDescriptorWakesForAnotherProcesssChangesUntilCleared) {
  const int fd = managed().ChangeDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(managed().ChangeDescriptor(), fd);  // one watch for the manager's lifetime
  managed().ClearChanges();
  EXPECT_FALSE(Readable(fd, 0));

  manager::EmbeddedManager other(BaseOptions());
  const LONG tomorrow = static_cast<LONG>(clock_.Now() / 86400 + 1);
  const auto changed_then_cleared = [&](const char* what) {
    EXPECT_TRUE(Readable(fd, 30'000)) << what;
    managed().ClearChanges();
    EXPECT_FALSE(Readable(fd, 0)) << what;
  };
  FAXSETEVENT(tomorrow, 8 * 3600);
  const SHORT handle = FAXSENDONEFILE(Write("a.txt", "a"), "5550123");
  ASSERT_GT(handle, 0);
  changed_then_cleared("a submission");
  EXPECT_GE(FAXSETEVENTT(handle, 9 * 3600), 0);
  changed_then_cleared("a new time");
  const std::vector<std::filesystem::path> pages{Write("in.txt", "in")};
  EXPECT_GT(other.Receive("FAR", pages), 0);
  changed_then_cleared("a fax received");
  EXPECT_GE(FAXDELETEONE(handle, 0, 0), 0);
  changed_then_cleared("a deletion");
}

TEST_F(ManagerInterface, NextChangeIsTheMomentTheFirstTaskFallsDue) {
  EXPECT_FALSE(managed().NextChange().has_value());
  const LONG tomorrow = static_cast<LONG>(clock_.Now() / 86400 + 1);
  FAXSETEVENT(tomorrow, 8 * 3600);
  ASSERT_GT(FAXSENDONEFILE(Write("a.txt", "a"), "5550123"), 0);
  EXPECT_EQ(managed().NextChange(), manager::LocalSeconds{tomorrow} * 86400 + 8 * 3600);
  EXPECT_FALSE(managed().SessionPending());
}

}  // namespace
}  // namespace casfax
