// Task submission: the control file manager function 01h finds, its name, and every failure on
// the way there, each of which leaves no file behind and never reaches the manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "support/scripted_manager.h"
#include "support/temp_dir.h"

namespace casfax {
namespace {

using testing::ScriptedManager;
using testing::Step;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so tests check the size or content they
// expect.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Bytes(const void* data, std::size_t size) {
  return {static_cast<const char*>(data), size};
}

// What the manager saw during function 01h: the name at DS:DX and the file it names.
struct Seen {
  std::string name;
  std::string file;
};

// Builds the scripted step that answers with `reply_ax` and records what the manager was given.
// The file has to be read inside the callback, because the submit deletes it before returning. The
// callback holds `seen` by reference, so the tests declare the Seen object ahead of the manager.
Step Submit(Seen& seen, USHORT reply_ax) {
  return Step(0x01).ReplyAx(reply_ax).During([&seen](Registers& r) {
    const std::span<std::byte> area = host::ResolveFar(r.DS, r.DX);
    ASSERT_EQ(area.size(), 80u) << "DS:DX names the 80-byte name text";
    const auto* text = reinterpret_cast<const char*>(area.data());
    // The search for the terminator is bounded by the 80-byte area; a length of 80 means none was
    // found, which the next check reports.
    seen.name.assign(text, strnlen(text, area.size()));
    EXPECT_LT(seen.name.size(), 80u) << "the name is NUL-terminated";
    seen.file = ReadAll(seen.name);
  });
}

// A task of `files` files named f1.txt, f2.txt, ..., each with file type k % 3.
void MakeTask(int files) {
  // Creating the task empties the list, so records of an earlier test do not count. The types then
  // run 1, 2, 0, 1 and so on. A failed ASSERT here leaves this helper but not the calling test.
  FAXQCREATE("Sender", "Dest");
  for (int k = 1; k <= files; ++k) {
    // Appended, not "f" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on that form here.
    const std::string name = std::string("f").append(std::to_string(k)).append(".txt");
    ASSERT_EQ(FAXQFILE(name, static_cast<BYTE>(k % 3)), 1);
  }
}

TEST(TaskSubmit, EmptyTaskIsTheClippedControlRecordAlone) {
  TempDir dir;
  MakeTask(0);
  Seen seen;
  ScriptedManager manager({Submit(seen, 12)});
  EXPECT_EQ(FAXQSUBMIT(dir.File("task.ctl"), "555-0100"), 12);
  EXPECT_EQ(seen.name, dir.File("task.ctl"));
  // With no cover text and no files the file ends after 383 bytes of the control record. FtrOffset
  // still says 383, the place where a first transfer record would start.
  ASSERT_EQ(seen.file.size(), 383u);
  EXPECT_EQ(seen.file, Bytes(&G_ECF, 383));
  EXPECT_EQ(G_ECF.FileCount, 0);
  EXPECT_EQ(G_ECF.FtrOffset, 383);
  EXPECT_EQ(std::string(G_ECF.Phone), "555-0100");
  EXPECT_FALSE(std::filesystem::exists(dir.File("task.ctl")));
}

TEST(TaskSubmit, TransferRecordsFollowTheControlRecordByteForByte) {
  TempDir dir;
  MakeTask(2);
  Seen seen;
  ScriptedManager manager({Submit(seen, 3)});
  EXPECT_EQ(FAXQSUBMIT(dir.File("two.ctl"), "1", 7), 3);
  // 383 bytes of control record and two transfer records of 128 bytes make 639.
  ASSERT_EQ(seen.file.size(), 639u);

  ControlRecord control;
  // Copies the stored part alone; the rest of `control` stays unset, so read no field from beyond
  // byte 383 here.
  std::memcpy(&control, seen.file.data(), 383);
  EXPECT_EQ(control.FileCount, 2);
  EXPECT_EQ(control.FtrOffset, 383);
  EXPECT_EQ(control.TaskOptionD9, 7);
  EXPECT_EQ(std::string(control.SenderName), "Sender");
  EXPECT_EQ(seen.file.substr(0, 383), Bytes(&G_ECF, 383));
  for (int k = 1; k <= 2; ++k) {
    FileTransferRecord expected{};
    const std::string name = "f" + std::to_string(k) + ".txt";
    std::copy(name.begin(), name.end(), expected.QFileName);
    expected.FileType = static_cast<BYTE>(k);
    // Record 1 starts at 383 and record 2 at 511. Comparing all 128 bytes also proves that unused
    // fields are written as zeros.
    EXPECT_EQ(seen.file.substr(383 + 128 * (k - 1), 128), Bytes(&expected, 128)) << k;
  }
  EXPECT_EQ(host::ListCount(), 2) << "the list is read, never changed";
}

TEST(TaskSubmit, CoverLinesMoveTheTransferRecords) {
  TempDir dir;
  MakeTask(1);
  ASSERT_EQ(FAXSETCVRPGE(1, std::string(100, 'c')), 1);
  Seen seen;
  ScriptedManager manager({Submit(seen, 0)});
  EXPECT_EQ(FAXQSUBMIT(dir.File("cover.ctl"), "1"), 0);
  // 543 is 383 plus 160 bytes of cover, whose last two, at 541 and 542, are the end mark. The
  // transfer record follows directly.
  EXPECT_EQ(G_ECF.FtrOffset, 543);
  EXPECT_EQ(seen.file.size(), 543u + 128u);
  EXPECT_EQ(seen.file.substr(541, 2), std::string(2, '\0')) << "the cover's end mark";
}

TEST(TaskSubmit, RefusedTaskReturnsTheManagersErrorAndRemovesTheFile) {
  TempDir dir;
  MakeTask(1);
  Seen seen;
  ScriptedManager manager({Submit(seen, 0xFDF8)});
  // The reply is read as a signed 16-bit number: 0xFDF8 is 65016, and 65016 - 65536 = -520, which
  // is -0x0208.
  EXPECT_EQ(FAXQSUBMIT(dir.File("bad.ctl"), "1"), -0x0208);
  EXPECT_EQ(seen.file.size(), 383u + 128u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TaskSubmit, OmittedOptionKeepsTheLastOne) {
  TempDir dir;
  MakeTask(0);
  Seen first, second;
  ScriptedManager manager({Submit(first, 1), Submit(second, 2)});
  EXPECT_EQ(FAXQSUBMIT(dir.File("a.ctl"), "1", 5), 1);
  // The same name can be used again because the first submit removed its file; a file still there
  // would give ERR_CTL_EXISTS.
  EXPECT_EQ(FAXQSUBMIT(dir.File("a.ctl"), "1"), 2);
  EXPECT_EQ(G_ECF.TaskOptionD9, 5);
  // The option is also checked in the submitted file, at its offset 0xD9, since the global record
  // alone would not show what the manager got.
  EXPECT_EQ(static_cast<BYTE>(second.file.at(0xD9)), 5);
}

TEST(TaskSubmit, OffsetCountsTheOptionStoredWithIt) {
  // A host that blanked everything from the option on: the option is then the record's last
  // non-blank byte, and the first transfer record must follow it.
  TempDir dir;
  MakeTask(1);
  auto* record = reinterpret_cast<char*>(&G_ECF);
  // Blanks the record from the option to its end. Once the 7 is stored at 0xD9 it is the last byte
  // that is not blank, so the control part is 0xDA bytes long. A length measured before storing
  // the option would come out shorter, and the first transfer record would overwrite it.
  std::fill(record + offsetof(ControlRecord, TaskOptionD9), record + sizeof G_ECF, ' ');
  Seen seen;
  ScriptedManager manager({Submit(seen, 0)});
  EXPECT_EQ(FAXQSUBMIT(dir.File("opt.ctl"), "1", 7), 0);
  EXPECT_EQ(G_ECF.FtrOffset, 0xDA);
  ASSERT_EQ(seen.file.size(), 0xDAu + 128u);
  // The name field lies 0x0F bytes into a transfer record.
  EXPECT_EQ(seen.file.substr(0xDA + 0x0F, 6), "f1.txt");
}

TEST(TaskSubmit, LongNameIsUsedCutToSeventyNineCharacters) {
  TempDir dir;
  const std::string prefix = dir.File("");
  // Keeps the folder part well below 79 characters, so that the cut falls within the file name and
  // the used path still lies in this folder.
  ASSERT_LT(prefix.size(), 70u);
  const std::string name = prefix + std::string(90 - prefix.size(), 'n');
  const std::string used = name.substr(0, 79);
  MakeTask(1);
  Seen seen;
  ScriptedManager manager({Submit(seen, 0)});
  EXPECT_EQ(FAXQSUBMIT(name, "1"), 0);
  EXPECT_EQ(seen.name, used);
  EXPECT_EQ(seen.file.size(), 383u + 128u);
  // An empty folder shows that the cut name was used for deleting as well as for creating.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TaskSubmit, DeletesTheFileItCreatedEvenIfTheManagerRewritesTheName) {
  TempDir dir;
  MakeTask(0);
  const std::string other = dir.File("other.ctl");
  std::ofstream(other) << "keep";
  ScriptedManager manager({Step(0x01).ReplyAx(0).During([&other](Registers& r) {
    const std::span<std::byte> area = host::ResolveFar(r.DS, r.DX);
    // Overwrites the name the manager was given with the path of another file, terminator
    // included. The submit must delete by its own copy of the name, or other.ctl would be lost and
    // task.ctl left behind.
    std::memcpy(area.data(), other.c_str(), other.size() + 1);
  })});
  EXPECT_EQ(FAXQSUBMIT(dir.File("task.ctl"), "1"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("task.ctl")));
  EXPECT_EQ(ReadAll(other), "keep");
}

TEST(TaskSubmit, ExistingFileIsLeftAloneAndNothingIsSubmitted) {
  TempDir dir;
  MakeTask(1);
  const std::string path = dir.File("taken.ctl");
  std::ofstream(path) << "someone else's";
  // Set to a nonzero value beforehand, so that the zeros checked below can come only from the
  // submit clearing them.
  REGISTERS.AX = REGISTERS.BX = 0x1234;
  ScriptedManager manager({});
  EXPECT_EQ(FAXQSUBMIT(path, "1"), ERR_CTL_EXISTS);
  EXPECT_EQ(ReadAll(path), "someone else's");
  EXPECT_EQ(REGISTERS.AX, 0);
  EXPECT_EQ(REGISTERS.BX, 0) << "the request words are cleared first";
}

TEST(TaskSubmit, FileThatCannotBeCreatedIsReported) {
  TempDir dir;
  MakeTask(1);
  ScriptedManager manager({});
  // The folder `missing` does not exist, so the create fails for a reason other than a file
  // already being there, and it gets its own error code.
  EXPECT_EQ(FAXQSUBMIT(dir.File("missing/task.ctl"), "1"), ERR_CTL_CREATE);
  EXPECT_EQ(FAXQSUBMIT("", "1"), ERR_CTL_CREATE);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Fails each create, write and close in turn until a run reaches no armed call. A task of 600
// files (77,183 bytes) needs two writes, the first holding the whole control record.
TEST(TaskSubmit, EveryFileFaultIsReportedAndLeavesNothingBehind) {
  TempDir dir;
  MakeTask(600);
  struct Expected {
    host::FileOp op;
    std::vector<SHORT> results;  // for the first, second, ... call of that kind
  };
  const Expected cases[] = {
      {host::FileOp::kCreate, {ERR_CTL_CREATE}},
      {host::FileOp::kWrite, {ERR_CTL_WRITE, ERR_FTR_WRITE}},
      {host::FileOp::kClose, {ERR_CTL_CLOSE}},
  };
  // Counts manager calls instead of scripting them: the run that injects nothing submits.
  int calls = 0;
  // Replaces the handler for the whole test and keeps the old one, which the last line puts back.
  host::InterruptHandler previous = host::SetInterruptVector(FAXINT, [&calls](Registers& r) {
    ++calls;
    r.AX = 1;
    return USHORT{0};
  });
  for (const Expected& c : cases) {
    // The loop finds the number of calls by itself. For writes, call 1 fails with ERR_CTL_WRITE,
    // call 2 with ERR_FTR_WRITE, and with nth = 3 the fault never fires, so the task is submitted
    // and the loop ends.
    for (unsigned nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message()
                   << "fault in call " << nth << " of kind " << static_cast<int>(c.op));
      calls = 0;
      const host::ScopedFileFault fault(c.op, nth);
      const SHORT result = FAXQSUBMIT(dir.File("fault.ctl"), "1");
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
      if (!fault.fired()) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(calls, 1);
        break;
      }
      // Guards the lookup below: a submit that makes more calls of this kind than listed fails
      // here instead of indexing past the results.
      ASSERT_LE(nth, c.results.size());
      EXPECT_EQ(result, c.results[nth - 1]);
      EXPECT_EQ(calls, 0);
    }
  }
  host::SetInterruptVector(FAXINT, std::move(previous));
}

TEST(TaskSubmit, ShortWriteNamesTheRecordItCut) {
  TempDir dir;
  struct Case {
    int files;
    unsigned nth;
    USHORT bytes;
    SHORT result;
  };
  // The control record's 383 bytes decide the code. A first write cut at 382 leaves that record
  // incomplete, while one cut at 383 has stored it whole and so blames the transfer records. With
  // two files, 638 is one byte short of the full 639. With 600 files the second write holds
  // transfer records alone, so a cut at 0 or at 100 gives the same code.
  const Case cases[] = {
      {2, 1, 0, ERR_CTL_WRITE},   {2, 1, 382, ERR_CTL_WRITE},   {2, 1, 383, ERR_FTR_WRITE},
      {2, 1, 638, ERR_FTR_WRITE}, {0, 1, 382, ERR_CTL_WRITE},   {600, 1, 65534, ERR_FTR_WRITE},
      {600, 2, 0, ERR_FTR_WRITE}, {600, 2, 100, ERR_FTR_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.files << " files, write " << c.nth << " takes " << c.bytes << " bytes");
    MakeTask(c.files);
    ScriptedManager manager({});
    const auto fault = host::ScopedFileFault::ShortWrite(c.nth, c.bytes);
    EXPECT_EQ(FAXQSUBMIT(dir.File("short.ctl"), "1"), c.result);
    EXPECT_TRUE(fault.fired());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(TaskSubmit, ManagerSeesTheWholeFileOfALargeTask) {
  TempDir dir;
  MakeTask(1000);
  Seen seen;
  ScriptedManager manager({Submit(seen, 1)});
  EXPECT_EQ(FAXQSUBMIT(dir.File("big.ctl"), "1"), 1);
  // 128,383 bytes, more than a 16-bit count can express, so the file cannot go out in one write of
  // that width. The last record, at 383 + 128 * 999 = 128,255, shows that the pieces join without
  // a gap.
  ASSERT_EQ(seen.file.size(), 383u + 128u * 1000u);
  FileTransferRecord last;
  std::memcpy(&last, seen.file.data() + 383 + 128 * 999, 128);
  EXPECT_EQ(std::string(last.QFileName), "f1000.txt");
  EXPECT_EQ(G_ECF.FileCount, 1000);
}

}  // namespace
}  // namespace casfax
