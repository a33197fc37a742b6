// The CAS behaviours every manager shares, run once against each: the embedded manager on a
// spool in a temporary folder, and the HylaFAX manager on the private server of the test fixture
// (which skips where there is none). Each case submits to a number of its own and looks only at
// its own events: the server's queues may hold others'.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_hylafax.h"
#include "casfax_manager.h"
#include "casfax_protocol.h"
#include "support/hylafax_server.h"
#include "support/manager_fixture.h"
#include "support/temp_dir.h"

namespace casfax::testing {
namespace {

// The embedded manager, its clock at the host's now: what is sent for tomorrow stays queued.
struct Embedded {
  static std::unique_ptr<manager::Manager> Open(const TempDir& dir, std::string&) {
    // The clock is static, so it outlives each manager opened here. It takes the system time on
    // the first call only; later cases in the process get the same clock object.
    static manager::ManualClock clock(manager::SystemClock()());
    return std::make_unique<manager::EmbeddedManager>(ManagerOptions(dir.path() / "spool", clock));
  }
  // The spool lies in the case's own temporary folder, so there is no shared queue to clear.
  static void CleanUp(const std::string&) {}
};

// The HylaFAX manager on the fixture's server, which has no modem: every job stays queued.
struct HylaFax {
  // A null result means that no server was found. SetUp then skips the case and prints what Find
  // left in `why`.
  static std::unique_ptr<manager::Manager> Open(const TempDir& dir, std::string& why) {
    const std::optional<HylaFaxServer> server = HylaFaxServer::Find(why);
    if (!server) return nullptr;
    return std::make_unique<manager::HylaFaxManager>(server->Options(dir.path() / "state"));
  }
  // Looks the server up afresh, since Open keeps no hold on it, and removes jobs by number, so
  // even a case that stopped halfway leaves none behind. Without a server it does nothing.
  static void CleanUp(const std::string& number) {
    std::string why;
    if (const std::optional<HylaFaxServer> server = HylaFaxServer::Find(why)) {
      server->RemoveJobsTo(number);
    }
  }
};

// Backend supplies two static functions: Open, which may return null, and CleanUp. The cases
// themselves use the CAS calls, which take no manager argument, so manager_ has to stay open while
// they run.
template <typename Backend>
class SharedBehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    manager_ = Backend::Open(dir_, why);
    // The skip returns from SetUp at once and leaves number_ empty, which TearDown relies on.
    if (!manager_) GTEST_SKIP() << why;
    // Process 4321 gets 5574321, so test processes running side by side on one machine do not
    // touch each other's jobs. Cases within one process share the number.
    number_ = "557" + std::to_string(::getpid());
    tomorrow_ = host::Today() + 1;
  }
  void TearDown() override {
    // The manager is closed before its jobs are removed from the server. After a skip both steps
    // have nothing to do: the pointer is null and the number is empty.
    manager_.reset();
    if (!number_.empty()) Backend::CleanUp(number_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before a caller submits the path. An existing file of that name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // `date` is a day number and `time` is in seconds since midnight, so 9 * 3600 is 09:00. Returns
  // the event handle, or a CAS error, which is not positive.
  SHORT SendAt(LONG date, LONG time, const std::string& text = "A page.\n") {
    // The send time applies to the submission that follows, so it has to be set first.
    FAXSETEVENT(date, time);
    return FAXSENDONEFILE(Write("one.txt", text), number_, "Bob");
  }

  // The queue's walk, only this case's events, in the order the walk gave them.
  std::vector<SHORT> Mine(const std::vector<SHORT>& walk, const std::set<SHORT>& mine) {
    std::vector<SHORT> kept;
    // Copying keeps order and repeats, so a walk that gives an event twice or out of turn still
    // fails the comparison.
    std::copy_if(walk.begin(), walk.end(), std::back_inserter(kept),
                 [&](SHORT handle) { return mine.count(handle) != 0; });
    return kept;
  }

  // Declared before manager_ and so destroyed after it: the folder outlasts the manager that works
  // in it.
  TempDir dir_;
  std::unique_ptr<manager::Manager> manager_;
  std::string number_;
  LONG tomorrow_ = 0;
};

using Managers = ::testing::Types<Embedded, HylaFax>;
class ManagerNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    // Every type but Embedded is called HylaFax here, so a further backend needs a branch of its
    // own.
    return std::is_same_v<T, Embedded> ? "Embedded" : "HylaFax";
  }
};
TYPED_TEST_SUITE(SharedBehaviour, Managers, ManagerNames);

TYPED_TEST(SharedBehaviour, AnswersRequestsThatNameNothingWithTheirCasErrors) {
  std::array<std::byte, protocol::kStatusAreaSize> area{};
  // The registers go in as bx, cx and dx. Errors come back in AX as the 16-bit form of a negative
  // number: 0xFDFE is -0x0202, the bad event handle.
  struct Case {
    const char* what;
    BYTE function;
    USHORT bx, cx, dx;
    bool area;
    USHORT ax;
  } cases[] = {
      {"installed", 0x00, 0, 0, 0, false, 0xCBFF},
      {"an unknown function", 0x03, 0, 0, 0, false, 0xFDFF},
      {"find next before find first", 0x06, 0, 0, 0, false, 0xFDFD},
      {"find first on queue 5", 0x05, 0, 0xFFFF, 5, false, 0xFDF9},
      {"open an unknown event", 0x07, 0x7ABC, 0, 0, false, 0xFDFE},
      {"delete an unknown event", 0x08, 0x7ABC, 0, 0, false, 0xFDFE},
      {"delete on queue 7", 0x08, 1, 0, 7, false, 0xFDF9},
      {"the date of an unknown event", 0x0A, 0x7ABC, 0, 2, false, 0xFDFE},
      {"a new time for an unknown event", 0x0D, 0x7ABC, 0x0A00, 0, false, 0xFDFE},
      {"abort with nothing on the line", 0x02, 0, 0, 0, false, 0xFDFE},
      {"the current event with nothing on the line", 0x10, 0, 0, 0, true, 0},
      {"unload without the guard values", 0x16, 1, 2, 3, false, 0xFDF6},
      {"queue status of queue 9", 0x11, 0, 0, 9, false, 0xFDF9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Registers r = Call(c.function, c.bx, c.cx, c.dx,
                             c.area ? std::span<std::byte>(area) : std::span<std::byte>());
    EXPECT_EQ(r.AX, c.ax);
    // With nothing on the line this function still succeeds, with AX 0, and reports the missing
    // event in BX instead.
    if (c.function == 0x10) {
      EXPECT_EQ(r.BX, 0xFDFE);
    }
  }
}

TYPED_TEST(SharedBehaviour, SubmissionsGetTheirPagesCountedAndTheirRecordKept) {
  // A single file of two pages (a form feed cuts them).
  const SHORT single = this->SendAt(this->tomorrow_, 9 * 3600, "first\fsecond\n");
  ASSERT_GT(single, 0) << DescribeCasError(single);
  // A task: a cover page, then a one-page file and a two-page one.
  FAXSETEVENT(this->tomorrow_, 10 * 3600);
  ASSERT_EQ(FAXQCREATE("Alice", "Carol"), 1);
  ASSERT_EQ(FAXSETCVRPGE(1, "Three pages follow."), 1);
  ASSERT_GT(FAXQFILE(this->Write("a.txt", "one page\n")), 0);
  ASSERT_GT(FAXQFILE(this->Write("b.txt", "two\fpages\n")), 0);
  const SHORT task = FAXQSUBMIT(this->dir_.File("task.ctl"), this->number_);
  ASSERT_GT(task, 0) << DescribeCasError(task);

  // The cover counts as a page: the task has 1 + 1 + 2 = 4, while file_pages lists only the files,
  // in the order they were queued.
  struct Case {
    SHORT handle;
    const char* dest;
    ULONG pages;
    std::vector<USHORT> file_pages;
    BYTE cover;
  } cases[] = {
      {single, "Bob", 2, {2}, 0},
      {task, "Carol", 4, {1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    // File number 0 is the event's control file; the submitted files count from 1.
    const LONG file = FAXOPEN(c.handle, 0, 0);
    ASSERT_GT(file, 0);
    std::vector<std::byte> bytes(0x10000);
    USHORT read = 0;
    host::ReadFile(static_cast<USHORT>(file), bytes.data(), 0xFFFF, read);
    FAXCLOSE(file);
    ASSERT_GE(read, protocol::kControlHeaderSize);
    ControlRecord record{};
    std::memcpy(&record, bytes.data(), protocol::kControlHeaderSize);
    EXPECT_EQ(record.EventType, 0);
    EXPECT_EQ(SHORT{record.EventStatus}, protocol::kStatusWaiting);  // packed: by value
    EXPECT_EQ(protocol::TerminatedText(record.Phone), this->number_);
    EXPECT_EQ(protocol::TerminatedText(record.DestName), c.dest);
    EXPECT_EQ(ULONG{record.TotalPages}, c.pages);
    EXPECT_EQ(record.CoverFlag, c.cover);
    ASSERT_EQ(SHORT{record.FileCount}, static_cast<SHORT>(c.file_pages.size()));
    for (std::size_t i = 0; i < c.file_pages.size(); ++i) {
      // The file records stand one after another from FtrOffset. The cast takes the offset as
      // unsigned, so one of 0x8000 or more would still point forward.
      const std::size_t at = static_cast<USHORT>(record.FtrOffset) + i * sizeof(FileTransferRecord);
      // Stops before the copy below could take bytes beyond what was read.
      ASSERT_LE(at + sizeof(FileTransferRecord), read);
      FileTransferRecord ftr{};
      std::memcpy(&ftr, bytes.data() + at, sizeof ftr);
      EXPECT_EQ(USHORT{ftr.PageCount}, c.file_pages[i]) << "file " << i + 1;
    }
  }
  // The submitted files are kept, for a resend.
  EXPECT_TRUE(this->manager_->SubmittedFile(task, 2).has_value());
}

TYPED_TEST(SharedBehaviour, WalksGoByTimeEitherWayFilterByStatusAndSurviveChanges) {
  // Submitted out of time order on purpose: a walk in order of submission would give ten before
  // nine.
  const SHORT ten = this->SendAt(this->tomorrow_, 10 * 3600);
  const SHORT nine = this->SendAt(this->tomorrow_, 9 * 3600);
  // Its hour is the earliest but its day is the last, so ordering by time of day alone would put
  // it first and fail.
  const SHORT later = this->SendAt(this->tomorrow_ + 1, 8 * 3600);
  ASSERT_GT(ten, 0);
  ASSERT_GT(nine, 0);
  ASSERT_GT(later, 0);
  const std::set<SHORT> mine{ten, nine, later};
  // No status means no filter. 0xFB9D is -0x0463 as a 16-bit word. The empty lists show that
  // waiting events do not slip through another status's filter.
  struct Case {
    const char* what;
    std::optional<LONG> status;
    BYTE direction;
    std::vector<SHORT> expected;
  } cases[] = {
      {"earliest first", std::nullopt, 0, {nine, ten, later}},
      {"latest first", std::nullopt, 1, {later, ten, nine}},
      {"waiting ones", 1, 0, {nine, ten, later}},
      {"completed ones", 0, 0, {}},
      {"failed with 0463h", 0xFB9D, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(this->Mine(Walk(0, c.status, c.direction), mine), c.expected);
  }
  // Deleting the next one between two steps: the walk goes on to the one after it.
  std::vector<SHORT> walked;
  // A handle is positive and an error is not, so the loop ends at the first error, which the check
  // after it expects to be the end of the queue.
  for (SHORT h = FAXFINDFIRST(std::nullopt, 0, 0); h > 0; h = FAXFINDNEXT(0)) {
    if (mine.count(h) == 0) continue;
    walked.push_back(h);
    // The walk stands on the 09:00 event when the 10:00 one, its next step, is deleted.
    if (h == nine) {
      EXPECT_EQ(FAXDELETEONE(ten, 0), 0);
    }
  }
  EXPECT_EQ(walked, (std::vector<SHORT>{nine, later}));
  EXPECT_EQ(FAXFINDNEXT(0), static_cast<SHORT>(CasError::NoMoreEvents));
}

TYPED_TEST(SharedBehaviour, AnEventsDateAndTimeChangeAndReadBack) {
  const SHORT handle = this->SendAt(this->tomorrow_, 10 * 3600);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(FAXGETEVENTD(handle, 0), this->tomorrow_);
  EXPECT_EQ(FAXGETEVENTT(handle, 0), 10 * 3600);
  // Date and time are set by separate calls, and each must leave the other alone: after this one
  // the time is 11:30 and the day is unchanged.
  EXPECT_EQ(FAXSETEVENTT(handle, 11 * 3600 + 30 * 60), 0);
  EXPECT_EQ(FAXGETEVENTT(handle, 0), 11 * 3600 + 30 * 60);
  EXPECT_EQ(FAXGETEVENTD(handle, 0), this->tomorrow_);
  EXPECT_EQ(FAXSETEVENTD(handle, this->tomorrow_ + 2), 0);
  EXPECT_EQ(FAXGETEVENTD(handle, 0), this->tomorrow_ + 2);
  EXPECT_EQ(FAXGETEVENTT(handle, 0), 11 * 3600 + 30 * 60);
  // Refused: an hour past 23, a month past 12; the event keeps its time.
  EXPECT_EQ(Call(0x0D, static_cast<USHORT>(handle), 0x1800).AX, 0xFDF6);
  // DX holds the month in its high byte and the day in its low one, so 0x0D01 is day 1 of month
  // 13.
  EXPECT_EQ(Call(0x0B, static_cast<USHORT>(handle), 2027, 0x0D01).AX, 0xFDF6);
  EXPECT_EQ(FAXGETEVENTT(handle, 0), 11 * 3600 + 30 * 60);
}

TYPED_TEST(SharedBehaviour, ASendTimeYearsAheadIsKeptAndCanBeBroughtBack) {
  const LONG far = host::DateOf(12, 31, 2107);
  const SHORT handle = this->SendAt(far, 8 * 3600);
  ASSERT_GT(handle, 0) << DescribeCasError(handle);
  EXPECT_EQ(FAXGETEVENTD(handle, 0), far);
  EXPECT_EQ(FAXGETEVENTT(handle, 0), 8 * 3600);
  // Moved within reach in two steps, the first of which stays far ahead.
  EXPECT_EQ(FAXSETEVENTT(handle, 9 * 3600), 0);
  // Changing only the time must not pull the distant date nearer.
  EXPECT_EQ(FAXGETEVENTD(handle, 0), far);
  EXPECT_EQ(FAXSETEVENTD(handle, this->tomorrow_), 0);
  EXPECT_EQ(FAXGETEVENTD(handle, 0), this->tomorrow_);
  EXPECT_EQ(FAXGETEVENTT(handle, 0), 9 * 3600);
  // And back out of it.
  EXPECT_EQ(FAXSETEVENTD(handle, far), 0);
  EXPECT_EQ(FAXGETEVENTD(handle, 0), far);
  // However often it was moved, the event must still be a waiting one in its control record.
  EXPECT_EQ(ReadControl(handle, 0).EventStatus, protocol::kStatusWaiting);
}

TYPED_TEST(SharedBehaviour, DeletingAnEventTakesItOutOfTheQueueAndItsCounts) {
  const SHORT kept = this->SendAt(this->tomorrow_, 10 * 3600);
  const SHORT gone = this->SendAt(this->tomorrow_, 11 * 3600);
  ASSERT_GT(kept, 0);
  ASSERT_GT(gone, 0);
  // The queue may hold other users' jobs, so the count is compared with this earlier reading and
  // not with a fixed number.
  const LONG count = FAXQSTATUS(0, 2);
  const LONG changes = FAXQSTATUS(0, 1);
  EXPECT_EQ(FAXDELETEONE(gone, 0), 0);
  EXPECT_EQ(FAXQSTATUS(0, 2), count - 1);
  // Only a difference is asked for, since the size of the step is not part of the shared
  // behaviour.
  EXPECT_NE(FAXQSTATUS(0, 1), changes);
  EXPECT_EQ(this->Mine(Walk(0), {kept, gone}), std::vector<SHORT>{kept});
  // A deleted handle is refused like one that never existed, both for a second delete and for
  // opening.
  EXPECT_EQ(FAXDELETEONE(gone, 0), static_cast<LONG>(CasError::BadEventHandle));
  EXPECT_EQ(FAXOPEN(gone, 0, 0), static_cast<LONG>(CasError::BadEventHandle));
}

}  // namespace
}  // namespace casfax::testing
