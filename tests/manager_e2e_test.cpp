// The embedded manager end to end, through the library's exported functions: sending, the line
// and its outcomes, the queues and their files, schedules and the manager's controls.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "support/temp_dir.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::EmbeddedManager;
using manager::ManualClock;
using manager::Options;
using manager::OutcomeKind;

constexpr SHORT Err(CasError e) { return static_cast<SHORT>(e); }

class ManagerTest : public ::testing::Test {
 protected:
  // The manual clock starts at the host's local now, so a fax sent "now" is due at once.
  ManagerTest() : clock_(manager::SystemClock()()) {}

  void SetUp() override { Start(); }

  Options BaseOptions() {
    Options options;
    options.spool = dir_.path() / "spool";
    options.clock = clock_.Source();
    options.flush = false;
    options.station = {"OWN STATION", "5550100"};
    options.line = {10, 20, 10, 30, 5};
    return options;
  }

  void Start(std::optional<Options> options = std::nullopt) {
    manager_.reset();
    manager_ = std::make_unique<EmbeddedManager>(options ? *options : BaseOptions());
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Sends one text file now at normal resolution (10 s a page after 10 s connect).
  SHORT SendText(const std::string& phone, const std::string& text = "hello\n") {
    FAXSETRES(1);
    FAXSETEVENT();
    return FAXSENDONEFILE(Write("doc" + std::to_string(++files_) + ".txt", text), phone);
  }

  std::vector<SHORT> Walk(BYTE queue, LONG status = -1, BYTE direction = 0) {
    std::vector<SHORT> handles;
    for (SHORT h = FAXFINDFIRST(status, direction, queue); h > 0; h = FAXFINDNEXT(queue)) {
      handles.push_back(h);
    }
    return handles;
  }

  ControlRecord ReadControl(LONG handle, BYTE queue) {
    ControlRecord record{};
    const LONG file = FAXOPEN(handle, queue);
    EXPECT_GT(file, 0);
    USHORT read = 0;
    host::ReadFile(static_cast<USHORT>(file), &record, sizeof record, read);
    host::CloseFile(static_cast<USHORT>(file));
    return record;
  }

  testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<EmbeddedManager> manager_;
  int files_ = 0;
};

TEST_F(ManagerTest, SendGoesThroughTheLineIntoTheLog) {
  ASSERT_EQ(FAXINSTALLED(), 1);
  const SHORT handle = SendText("555-0199");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Walk(0), std::vector<SHORT>{handle});
  clock_.Advance(5);
  EXPECT_EQ(FAXFINDFIRST(2), handle);  // dialled
  clock_.Advance(10);
  EXPECT_EQ(FAXFINDFIRST(3), handle);  // sending its page
  clock_.Advance(10);
  EXPECT_EQ(Walk(0), std::vector<SHORT>{});
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{handle});
  const ControlRecord log = ReadControl(handle, 2);
  EXPECT_EQ(log.EventStatus, 0);
  EXPECT_EQ(log.TotalPages, 1u);
  EXPECT_EQ(log.PagesSent, 1u);
  EXPECT_EQ(log.FilesSent, 1);
  EXPECT_EQ(log.ConnectSec, 20);
  EXPECT_STREQ(log.RemoteCsid, "5550199");
  EXPECT_TRUE(fs::exists(dir_.path() / "spool" / "sent" / "5550199"));
}

}  // namespace
}  // namespace casfax
