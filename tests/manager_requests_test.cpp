// The embedded manager's answers to raw requests: find walks over changing queues, refused
// submissions of every kind of broken input, unknown functions and queues, caller buffers, the
// controls, and chaining of requests that are not its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "support/manager_fixture.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::EmbeddedManager;
using manager::Options;
using testing::Call;
using testing::Err;

// Fixture that drives the manager both through the library calls and through Call, which issues a
// request by function number and hands back the registers. AX is read as a signed word: a negative
// value is an error code, and a submission answers with a positive handle. Send queues an event,
// Walk lists a queue by function 05h followed by 06h, and ControlFile with SubmitControl hand over
// a control file that the library never checked, so broken fields reach the manager as they are.
// The tests share the fixture's manager, spool folder and clock; some restart the manager with
// other options or stack a second one on top.
class ManagerRequests : public testing::ManagerFixture {
 protected:
  // Submits a text fax scheduled at the given packed date and time; the library sends a time of
  // zero now.
  SHORT Send(USHORT date = 0xF021, USHORT time = 0) {
    // FAXSETEVENT comes first and the two fields are written after it, so that the packed values
    // given here are the ones FAXSENDONEFILE submits.
    FAXSETEVENT();
    G_SENDONE.SendDate = date;
    G_SENDONE.SendTime = time;
    return FAXSENDONEFILE(Write("f.txt", "x"), "5550199");
  }

  // The find walk in raw requests, which must end with 0204h.
  std::vector<SHORT> Walk(BYTE queue, USHORT status = 0xFFFF, BYTE direction = 0) {
    std::vector<SHORT> handles;
    // The last word holds two values, direction in the high byte and queue in the low byte:
    // direction 1 on queue 0 makes 0x0100. The default status 0xFFFF lets events of differing
    // status through.
    Registers r = Call(0x05, 0, status, static_cast<USHORT>(direction << 8 | queue));
    while (static_cast<SHORT>(r.AX) == 0) {
      handles.push_back(static_cast<SHORT>(r.BX));
      r = Call(0x06, 0, 0, queue);
    }
    // The loop stops at any nonzero AX, so this check tells a walk that ran out from one that
    // failed midway. It is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(static_cast<SHORT>(r.AX), Err(CasError::NoMoreEvents));
    return handles;
  }

  // A task control file built from a header and records, in the layout the library writes.
  static std::string ControlFile(const ControlRecord& header,
                                 const std::vector<FileTransferRecord>& files,
                                 std::size_t header_size = 0x17F) {
    // Only the first header_size bytes of the header are copied, so with the default the first
    // record begins at 0x17F, the value the tests put in FtrOffset. Change one and the other must
    // follow.
    std::string bytes(reinterpret_cast<const char*>(&header), header_size);
    for (const auto& f : files) bytes.append(reinterpret_cast<const char*>(&f), sizeof f);
    return bytes;
  }

  // Returns the handle of the new event, or a negative error code. Each call writes task.ctl anew,
  // so one submission's bytes do not linger into the next.
  SHORT SubmitControl(const std::string& bytes) {
    const std::string path = Write("task.ctl", bytes);
    std::vector<char> name(path.begin(), path.end());
    // The manager takes the name only if it ends inside the registered area, so the terminator has
    // to be part of the span. The vector also gives as_writable_bytes the writable memory it
    // needs.
    name.push_back('\0');
    return static_cast<SHORT>(Call(0x01, 0, 0, 0, std::as_writable_bytes(std::span(name))).AX);
  }
};

TEST_F(ManagerRequests, FindWalksOrderByDateTimeThenHandleInBothDirections) {
  // This must run before the first Walk, because a find first would give function 06h a walk to
  // continue.
  EXPECT_EQ(static_cast<SHORT>(Call(0x06, 0, 0, 0).AX), Err(CasError::FindNextWithoutFirst));
  EXPECT_EQ(Walk(0), std::vector<SHORT>{});  // empty queue: 0204h at once
  const SHORT late = Send(0xF021, 0x0800);
  const SHORT early = Send(0xF021, 0x0400);
  // Two events at the same time leave only the handle to order them. The backward walk turns the
  // tie round as well, giving late, tie2, tie1, early.
  const SHORT tie1 = Send(0xF021, 0x0600);
  const SHORT tie2 = Send(0xF021, 0x0600);
  EXPECT_EQ(Walk(0), (std::vector<SHORT>{early, tie1, tie2, late}));
  EXPECT_EQ(Walk(0, 0xFFFF, 1), (std::vector<SHORT>{late, tie2, tie1, early}));
  // The waiting events carry status 1, so filter 1 finds all four and filter 0 in the next check
  // finds none.
  EXPECT_EQ(Walk(0, 1), (std::vector<SHORT>{early, tie1, tie2, late}));
  EXPECT_EQ(Walk(0, 0), std::vector<SHORT>{});
  EXPECT_EQ(Walk(1), std::vector<SHORT>{});
  EXPECT_EQ(static_cast<SHORT>(Call(0x05, 0, 0xFFFF, 3).AX), Err(CasError::InvalidQueue));
  EXPECT_EQ(static_cast<SHORT>(Call(0x06, 0, 0, 7).AX), Err(CasError::InvalidQueue));
  // 0x0200 is direction 2 on queue 0. The queue is valid, so the refusal is for the direction.
  EXPECT_EQ(static_cast<SHORT>(Call(0x05, 0, 0xFFFF, 0x0200).AX), Err(CasError::InvalidParameter));
}

TEST_F(ManagerRequests, FindNextNeitherRepeatsNorSkipsAcrossChanges) {
  const SHORT a = Send(0xF021, 0x0100);
  const SHORT b = Send(0xF021, 0x0200);
  const SHORT c = Send(0xF021, 0x0300);
  const SHORT d = Send(0xF021, 0x0400);
  // The walk stands on a at 0x0100 while the queue changes. It goes on from that place in the
  // order, not from a list or an index taken at the start: b is gone, 0x0050 lies behind, and a at
  // five o'clock now sorts after d, which leaves c, d, a.
  Registers r = Call(0x05, 0, 0xFFFF, 0);
  EXPECT_EQ(r.BX, a);
  EXPECT_EQ(FAXDELETEONE(b), 0);              // the next one goes
  const SHORT before = Send(0xF021, 0x0050);  // one appears behind the walk
  EXPECT_EQ(FAXSETEVENTT(a, 5 * 3600), 0);    // the one returned moves ahead
  EXPECT_EQ(Call(0x06, 0, 0, 0).BX, c);
  EXPECT_EQ(Call(0x06, 0, 0, 0).BX, d);
  EXPECT_EQ(Call(0x06, 0, 0, 0).BX, a);  // found again at its new place, once
  EXPECT_EQ(static_cast<SHORT>(Call(0x06, 0, 0, 0).AX), Err(CasError::NoMoreEvents));
  // Asking again after the end gives the same answer; the walk does not start over.
  EXPECT_EQ(static_cast<SHORT>(Call(0x06, 0, 0, 0).AX), Err(CasError::NoMoreEvents));
  EXPECT_NE(before, 0);
}

TEST_F(ManagerRequests, StatusFilterMatchesStoredErrorCodesExactly) {
  // The manager is started again because the outcomes and the dial limit are handed over in its
  // options.
  Options options = BaseOptions();
  options.outcomes = {{"5550142", manager::OutcomeKind::kNoAnswer},
                      {"5550143", manager::OutcomeKind::kRemoteIncompatible}};
  options.redials.max_dials = 1;  // each failure is final
  Start(options);
  FAXSETEVENT();
  const SHORT ok = FAXSENDONEFILE(Write("a.txt", "a"), "5550199");
  FAXSETEVENT();
  const SHORT noanswer = FAXSENDONEFILE(Write("b.txt", "b"), "5550142");
  FAXSETEVENT();
  const SHORT incompatible = FAXSENDONEFILE(Write("c.txt", "c"), "5550143");
  // Moves the clock past the moment the three sends are due, so that the line has them to work
  // through before the log is walked.
  clock_.Advance(3600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  // The filter is the error code as an unsigned word: 0x10000 - 0x0463 = 0xFB9D. The two failures
  // have different codes, so each filter must find its own event and not the other.
  EXPECT_EQ(Walk(2, 0xFB9D), std::vector<SHORT>{noanswer});      // -0463h
  EXPECT_EQ(Walk(2, 0xFBFD), std::vector<SHORT>{incompatible});  // -0403h
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{ok});
  EXPECT_EQ(Walk(2).size(), 3u);
  EXPECT_EQ(FAXQSTATUS(3, 1), 1);
  EXPECT_EQ(FAXQSTATUS(3, 2), 2);
}

TEST_F(ManagerRequests, BrokenControlFilesAreRefusedWithTheirCode) {
  const std::string text = Write("page.txt", "text");
  // A PCX header whose image would end before its first row, and a DCX whose page lies past
  // its end: told by their content, and broken.
  std::string pcx(128, '\0');
  // The corners run from 0 to 0x40, which makes 65 by 65 pixels. At one bit a pixel a row needs 9
  // bytes, rounded up to the even 10 in byte 66. The file stops after the 128 header bytes, so no
  // row is there.
  pcx[0] = 0x0A;
  pcx[1] = 5;
  pcx[2] = 1;
  pcx[3] = 1;
  pcx[8] = 0x40;
  pcx[10] = 0x40;
  pcx[65] = 1;
  pcx[66] = 10;
  const std::string bad_pcx = Write("bad.pcx", pcx);
  // The page offset is stored low byte first, 0x1000 = 4096, in a file of 12 bytes. The explicit
  // length keeps the zero bytes, at which a plain literal would be cut.
  const std::string bad_dcx =
      Write("bad.dcx", std::string("\xB1\x68\xDE\x3A\x00\x10\x00\x00\0\0\0\0", 12));
  ControlRecord good{};
  good.FileCount = 1;
  good.FtrOffset = 0x17F;
  std::strcpy(good.Phone, "5550199");
  FileTransferRecord file{};
  std::strcpy(file.QFileName, text.c_str());
  // The undamaged file must be accepted, or the refusals below would prove nothing about the
  // damage. It also leaves the one event that the walk at the end counts.
  ASSERT_GT(SubmitControl(ControlFile(good, {file})), 0);

  struct Case {
    const char* name;
    // Damages one thing in a copy of the good header or record, so that the code returned can be
    // put down to that change alone.
    std::function<void(ControlRecord&, FileTransferRecord&)> spoil;
    SHORT code;
  };
  // FtrOffset is tried on each side of the valid range: 0x100 lies within the 0x17F header bytes,
  // 0x7000 beyond the end of the file, and -4 before its start. A FileCount of 2 with one record
  // present asks for a second record past the end.
  const std::vector<Case> cases = {
      {"receive type", [](auto& h, auto&) { h.EventType = 1; }, Err(CasError::UnknownTaskType)},
      {"hardware type", [](auto& h, auto&) { h.EventType = 0xFF; }, Err(CasError::UnknownTaskType)},
      {"transfer type", [](auto& h, auto&) { h.TransferType = 3; }, Err(CasError::BadControlFile)},
      {"negative count", [](auto& h, auto&) { h.FileCount = -1; }, Err(CasError::BadControlFile)},
      {"no file", [](auto& h, auto&) { h.FileCount = 0; }, Err(CasError::NoFileToSend)},
      {"count past end", [](auto& h, auto&) { h.FileCount = 2; }, Err(CasError::BadControlFile)},
      {"offset in header", [](auto& h, auto&) { h.FtrOffset = 0x100; },
       Err(CasError::BadControlFile)},
      {"offset past end", [](auto& h, auto&) { h.FtrOffset = 0x7000; },
       Err(CasError::BadControlFile)},
      {"negative offset", [](auto& h, auto&) { h.FtrOffset = -4; }, Err(CasError::BadControlFile)},
      {"empty phone", [](auto& h, auto&) { h.Phone[0] = 0; }, Err(CasError::BadPhoneNumber)},
      {"path in phone", [](auto& h, auto&) { std::strcpy(h.Phone, "../../x"); },
       Err(CasError::BadPhoneNumber)},
      {"unterminated phone", [](auto& h, auto&) { std::memset(h.Phone, '5', 47); },
       Err(CasError::BadControlFile)},
      {"unterminated tag", [](auto& h, auto&) { std::memset(h.AppTag, 'T', 64); },
       Err(CasError::BadControlFile)},
      {"cover flag 2", [](auto& h, auto&) { h.CoverFlag = 2; }, Err(CasError::BadControlFile)},
      {"file type", [](auto&, auto& f) { f.FileType = 0x10; }, Err(CasError::BadControlFile)},
      {"text size", [](auto&, auto& f) { f.TextSize = 2; }, Err(CasError::BadControlFile)},
      {"empty path", [](auto&, auto& f) { f.QFileName[0] = 0; }, Err(CasError::NoFileToSend)},
      {"unterminated path", [](auto&, auto& f) { std::memset(f.QFileName, 'a', 80); },
       Err(CasError::BadControlFile)},
      {"missing file",
       [&](auto&, auto& f) { std::strcpy(f.QFileName, (dir_.File("none.txt")).c_str()); },
       Err(CasError::FileNotFound)},
      {"missing folder",
       [&](auto&, auto& f) { std::strcpy(f.QFileName, (dir_.File("no/x.txt")).c_str()); },
       Err(CasError::PathNotFound)},
      {"folder as file", [&](auto&, auto& f) { std::strcpy(f.QFileName, dir_.path().c_str()); },
       -0x0305},
      {"bad PCX",
       [&](auto&, auto& f) {
         // The declared type agrees with the content, so the refusal comes from the broken image
         // and not from a mismatch between the two.
         f.FileType = 1;
         std::strcpy(f.QFileName, bad_pcx.c_str());
       },
       Err(CasError::BadPcxHeader)},
      {"bad DCX",
       [&](auto&, auto& f) {
         f.FileType = 2;
         std::strcpy(f.QFileName, bad_dcx.c_str());
       },
       Err(CasError::BadPcxHeader)},
      {"unknown binary",
       [&](auto&, auto& f) {
         // The literal is split after \x7F because E is a hex digit and would otherwise be read as
         // part of the escape.
         std::strcpy(f.QFileName, Write("x.bin", std::string("\x7F"
                                                             "ELF\x02\x01\x01\0\0\0",
                                                             10))
                                      .c_str());
       },
       Err(CasError::UnknownTaskType)},
      {"missing logo",
       [&](auto& h, auto&) { std::strcpy(h.LogoPath, dir_.File("logo.pcx").c_str()); },
       Err(CasError::FileNotFound)},
  };
  for (const Case& c : cases) {
    // Fresh copies on each pass keep one case's damage out of the next.
    ControlRecord header = good;
    FileTransferRecord record = file;
    c.spoil(header, record);
    EXPECT_EQ(SubmitControl(ControlFile(header, {record})), c.code) << c.name;
  }
  // One header byte fewer moves the record down to 0x17E, while FtrOffset still says 0x17F. Read
  // from there, the record would end one byte past the end of the file.
  EXPECT_EQ(SubmitControl(ControlFile(good, {file}, 0x17E)), Err(CasError::BadControlFile));
  EXPECT_EQ(SubmitControl(""), Err(CasError::BadControlFile));
  EXPECT_EQ(static_cast<SHORT>(Call(0x01).AX),
            Err(CasError::InvalidParameter));  // no name at DS:DX
  // The area ends with no terminator in it, so the manager has to stop at the fourth byte and
  // refuse the name, not read on into whatever follows.
  std::array<char, 4> unterminated = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(
      static_cast<SHORT>(Call(0x01, 0, 0, 0, std::as_writable_bytes(std::span(unterminated))).AX),
      Err(CasError::InvalidParameter));

  // Only the good submission is queued, and nothing was written outside the spool.
  EXPECT_EQ(Walk(0).size(), 1u);
  // The phone "../../x", used as a path from a folder inside the spool, would come out in this
  // directory, so a stray x would show here. The names are sorted because a directory iterator
  // gives them in no fixed order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad.dcx", "bad.pcx", "page.txt", "spool", "task.ctl",
                                             "x.bin"}));
}

TEST_F(ManagerRequests, FilesTooLargeToHoldAreRefusedBeforeTheyAreRead) {
  // Sparse files: their sizes count, though nothing is on disk.
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    const std::string path = Write(name, "");
    fs::resize_file(path, size);
    return path;
  };
  ControlRecord header{};
  header.FtrOffset = 0x17F;
  std::strcpy(header.Phone, "5550199");
  std::vector<FileTransferRecord> files(1);
  std::strcpy(files[0].QFileName, sparse("huge.txt", 65 * 1024 * 1024).c_str());
  header.FileCount = 1;
  EXPECT_EQ(SubmitControl(ControlFile(header, files)), -0x0308) << "one file over 64 MiB";
  // Each file of 60 MiB is below the 64 MiB allowed for one, so only the sum, 5 x 60 = 300 MiB,
  // can cause the refusal.
  files.assign(5, FileTransferRecord{});
  for (int i = 0; i < 5; ++i) {
    std::strcpy(files[i].QFileName,
                sparse("big" + std::to_string(i) + ".txt", 60 * 1024 * 1024).c_str());
  }
  header.FileCount = 5;
  EXPECT_EQ(SubmitControl(ControlFile(header, files)), -0x0308) << "five of 60 MiB together";
  EXPECT_TRUE(Walk(0).empty());
}

TEST_F(ManagerRequests, SubmissionRecordIsReadOnlyAsFarAsItIsRegistered) {
  SendOneRecord record{};
  std::strcpy(record.FilePath, Write("a.txt", "a").c_str());
  std::strcpy(record.Phone, "5550199");
  record.SendDate = 0xF021;
  // A view of the record, not a copy: the changes made to it further down are seen by the later
  // calls without building the span again.
  auto bytes = std::as_writable_bytes(std::span(&record, 1));
  EXPECT_GT(static_cast<SHORT>(Call(0x15, 0, 0, 0, bytes).AX), 0);
  // A record cut short of its fixed part, a cover text running to the end of the area.
  EXPECT_EQ(static_cast<SHORT>(Call(0x15, 0, 0, 0, bytes.first(0xFD)).AX),
            Err(CasError::BadControlFile));
  record.CoverFlag = 1;
  std::memset(record.CoverText, 'c', sizeof record.CoverText);
  // The fixed part is 0xFE bytes, which is why 0xFD was refused above. Here ten bytes of cover
  // text follow with no terminator, and the end of the area ends the text.
  EXPECT_GT(static_cast<SHORT>(Call(0x15, 0, 0, 0, bytes.first(0xFE + 10)).AX), 0);
  std::strcpy(record.Phone, "555;rm");
  EXPECT_EQ(static_cast<SHORT>(Call(0x15, 0, 0, 0, bytes).AX), Err(CasError::BadPhoneNumber));
  EXPECT_EQ(static_cast<SHORT>(Call(0x15).AX), Err(CasError::BadControlFile));  // nothing at DS:DX
}

TEST_F(ManagerRequests, UnknownFunctionsQueuesAndHandlesAreRefused) {
  for (const BYTE function : {0x03, 0x04, 0x18, 0x19, 0x1A, 0x80, 0xDC, 0xFF}) {
    EXPECT_EQ(static_cast<SHORT>(Call(function).AX), Err(CasError::UnknownCommand))
        << int{function};
  }
  const SHORT h = Send();
  // The handle is a real one and only the queue, 5, is wrong, so the queue must be what is
  // refused. The next loop does the reverse, with a valid queue 1 and a handle that was not given
  // out.
  for (const BYTE function : {0x07, 0x08, 0x09, 0x0A, 0x0C, 0x11}) {
    EXPECT_EQ(static_cast<SHORT>(Call(function, static_cast<USHORT>(h), 0, 5).AX),
              Err(CasError::InvalidQueue))
        << int{function};
  }
  for (const BYTE function : {0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x14, 0x17}) {
    EXPECT_EQ(static_cast<SHORT>(Call(function, 0x7FFF, 1, 1).AX), Err(CasError::BadEventHandle))
        << int{function};
  }
  // The value 3 gets past the queue check that stops 5 above, and the request fails later for want
  // of a file.
  EXPECT_EQ(static_cast<SHORT>(Call(0x07, static_cast<USHORT>(h), 0, 3).AX),
            Err(CasError::FileNotFound));
  EXPECT_EQ(static_cast<SHORT>(Call(0x17, static_cast<USHORT>(h), 1).AX),
            Err(CasError::BadEventHandle));
  EXPECT_EQ(static_cast<SHORT>(Call(0x0F, 0, 0, 0x0200).AX), Err(CasError::InvalidParameter));
  EXPECT_EQ(static_cast<SHORT>(Call(0x13, 0, 0, 2).AX), Err(CasError::InvalidParameter));
}

TEST_F(ManagerRequests, CallerBuffersAreWrittenOnlyWithinTheirArea) {
  for (const BYTE function : {0x0E, 0x10, 0x12}) {
    std::array<std::byte, 64> memory;
    // All 64 bytes are painted but only the first 10 are registered. The manager must cut its
    // answer to fit and still succeed; a byte changed from index 10 on means it wrote outside the
    // area.
    memory.fill(std::byte{0xAA});
    const Registers r = Call(function, 0, 0, 0, std::span(memory).first(10));
    EXPECT_GE(static_cast<SHORT>(r.AX), 0) << int{function};
    for (std::size_t i = 10; i < memory.size(); ++i)
      ASSERT_EQ(memory[i], std::byte{0xAA}) << int{function};
  }
  EXPECT_EQ(static_cast<SHORT>(Call(0x0E).AX), Err(CasError::InvalidParameter));
  std::array<std::byte, 256> edb{};
  EXPECT_EQ(FAXGETEDB(edb), 0);
  EXPECT_EQ(edb[0], std::byte{1});
  EXPECT_EQ(edb[1], std::byte{2});
  EXPECT_STREQ(reinterpret_cast<const char*>(&edb[0x80]), "CASFAX EMBEDDED");
  std::array<std::byte, 128> hw{};
  EXPECT_EQ(FAXGETHWSTAT(hw), 0);
  EXPECT_EQ(hw[0x14], std::byte{'S'});
  EXPECT_STREQ(reinterpret_cast<const char*>(&hw[0x16]), "CASFAX EMBEDDED");
}

TEST_F(ManagerRequests, DiagnosticsRunForTheirPeriodThenPass) {
  EXPECT_EQ(FAXDIAGS(0), 0);
  EXPECT_EQ(FAXDIAGS(1), 0);
  // Argument 1 starts a run and 0 asks how it stands. No time has passed on the test clock, so the
  // run is still on and answers 0x40.
  EXPECT_EQ(FAXDIAGS(0), 0x40);
  clock_.Advance(5);
  EXPECT_EQ(FAXDIAGS(0), 0);
}

TEST_F(ManagerRequests, UnloadNeedsItsGuardsAndThenPassesEverythingOn) {
  // The same request with the third word zero is refused, and the manager stays loaded: the
  // submission below still reaches it.
  EXPECT_EQ(static_cast<SHORT>(Call(0x16, 0x1234, 0x5678, 0).AX), Err(CasError::InvalidParameter));
  FAXSETEVENT();
  FAXSENDONEFILE(Write("a.txt", "a"), "5550199");
  clock_.Advance(2);
  // All three words are right this time, but two seconds in, the fax is still on the line, and a
  // busy manager does not unload. The line has to run idle first.
  EXPECT_EQ(static_cast<SHORT>(Call(0x16, 0x1234, 0x5678, 0x9ABC).AX), Err(CasError::BoardBusy));
  clock_.Advance(3600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  EXPECT_EQ(Call(0x16, 0x1234, 0x5678, 0x9ABC).AX, 0);
  EXPECT_EQ(FAXINSTALLED(), 0);
  // A request goes out with 0xCB in the high byte of AX and the function in the low byte. With the
  // manager gone nothing changes the register, so 0xCB05 comes back as it was sent.
  EXPECT_EQ(Call(0x05, 0, 0xFFFF, 2).AX, 0xCB05);  // no one answers
}

TEST_F(ManagerRequests, OtherMultiplexNumbersGoToThePreviousHandler) {
  // The fixture's manager is taken away first, so that the handler set below is the one `inner`
  // finds in place and passes requests on to.
  manager_.reset();
  int previous_calls = 0;
  host::SetInterruptVector(FAXINT, [&](Registers& r) {
    ++previous_calls;
    r.AX = 0x1111;
    return USHORT{7};
  });
  {
    EmbeddedManager inner(BaseOptions());
    Registers r{};
    // The high byte is 0xCC and not 0xCB, so `inner` must hand the call on. Both the return value
    // 7 and the AX of the previous handler have to come back through it unchanged.
    r.AX = 0xCC00;
    EXPECT_EQ(host::CallInterrupt(FAXINT, r), 7);
    EXPECT_EQ(r.AX, 0x1111);
    EXPECT_EQ(FAXINSTALLED(), 1);
    // Still one call: the FAXINSTALLED request just above was answered by `inner` and went no
    // further.
    EXPECT_EQ(previous_calls, 1);
  }
  EXPECT_EQ(FAXINSTALLED(), 0);  // the previous handler is back
  // The check after the scope reached the previous handler, which makes the second call. Its
  // 0x1111 is not taken for a manager's answer.
  EXPECT_EQ(previous_calls, 2);
}

TEST_F(ManagerRequests, CoverStatusMarksReceivedAndLoggedEvents) {
  const std::array<fs::path, 1> files = {Write("in.txt", "hello")};
  const SHORT in = manager_->Receive("FAR END", files);
  ASSERT_GT(in, 0);
  EXPECT_EQ(FAXSETCVRSTAT(in, 1), 0);
  EXPECT_EQ(FAXSETCVRSTAT(in, 2), Err(CasError::InvalidParameter));
  const LONG file = FAXOPEN(in, 1);
  ControlRecord record{};
  USHORT read = 0;
  host::ReadFile(static_cast<USHORT>(file), &record, 0x17F, read);
  FAXCLOSE(file);
  // The plus makes a temporary value of the field, since EXPECT_EQ takes its arguments by
  // reference.
  EXPECT_EQ(+record.CoverReadFlag, 1);
  EXPECT_STREQ(record.RemoteCsid, "FAR END");
  EXPECT_EQ(FAXQSTATUS(4, 2), 1);
  const std::array<fs::path, 1> missing = {dir_.File("none.txt")};
  EXPECT_EQ(manager_->Receive("FAR END", missing), Err(CasError::FileNotFound));
}

// A document that cannot become pages is refused at submission with the error that says why,
// and nothing of it stays in the spool.
TEST_F(ManagerRequests, DocumentsThatCannotBecomePagesAreRefusedAndLeaveNothing) {
  Options options = BaseOptions();
  // Keeps the endless PostScript case short: the converter is given up after two seconds and the
  // submission answers BoardTimeout.
  options.pages.converter_seconds = 2;
  Start(options);
  std::string bomb(128, '\0');  // a PCX header claiming 60000 x 60000 pixels
  bomb[0] = 0x0A;
  bomb[1] = 5;
  bomb[2] = 1;
  bomb[3] = 8;
  // Bytes 8 to 11 hold the last column and row, not the size, low byte first. Counted from 0, a
  // last column of 59999 gives 60000 pixels. At 8 bits each the image would take 3.6 GB from a
  // file of 128 bytes.
  bomb[8] = bomb[10] = '\x5F';  // 59999 = EA5Fh
  bomb[9] = bomb[11] = '\xEA';
  bomb[65] = 1;
  bomb[66] = '\x60';  // 60000 bytes a line
  bomb[67] = '\xEA';
  // Content with zero bytes is given an explicit length, or it would end at the first of them. In
  // the TIFF case the directory offset is 0x7FFFFFFF, far beyond its 17 bytes.
  const struct {
    const char* name;
    std::string content;
    SHORT code;
  } cases[] = {
      {"unknown binary",
       std::string("\x7F"
                   "ELF\2\1\1\0\0\0\0",
                   12),
       Err(CasError::UnknownTaskType)},
      {"truncated pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages",
       Err(CasError::UnexpectedEndOfFile)},
      {"postscript that never ends", "%!PS\n{} loop\n", Err(CasError::BoardTimeout)},
      {"image bomb", bomb, -0x0308},
      {"broken tiff", std::string("II*\0\xFF\xFF\xFF\x7F garbage", 17),
       Err(CasError::UnexpectedEndOfFile)},
  };
  for (const auto& c : cases) {
    FAXSETEVENT();
    // The file is called doc, with no extension, for every case, so its type can be told from the
    // content alone.
    EXPECT_EQ(FAXSENDONEFILE(Write("doc", c.content), "5550199"), c.code) << c.name;
  }
  EXPECT_EQ(FAXQSTATUS(0, 2), 0);
  EXPECT_TRUE(fs::is_empty(spool() / "data"));
  // A file left here by a conversion would fail the check; the one name allowed is made from this
  // process's own id.
  for (const auto& entry : fs::directory_iterator(spool() / "tmp")) {
    EXPECT_EQ(entry.path().filename().string(), std::to_string(::getpid()) + ".live");
  }
  // Nothing was used up by the refusals: the next submission gets the first handle.
  FAXSETEVENT();
  EXPECT_EQ(FAXSENDONEFILE(Write("doc", "text"), "5550199"), 1);
}

// A fax played in from the far end arrives as one DCX of all its files' pages.
TEST_F(ManagerRequests, AReceivedFaxIsOneDcxOfAllItsPages) {
  // The form feed splits the first file into two pages, and the second file adds one, which gives
  // the three pages expected below.
  const std::vector<fs::path> files = {Write("a.txt", "a\fb"), Write("b.txt", "c")};
  const SHORT in = manager_->Receive("FAR", files);
  ASSERT_GT(in, 0);
  EXPECT_EQ(FAXQSTATUS(1, 3), 1);
  EXPECT_EQ(+testing::ReadControl(in, 1).TotalPages, 3u);
  EXPECT_EQ(manager_->FaxPages(in).has_value(), true);
  const std::array<fs::path, 1> binary = {Write("x.bin", std::string("\0\1\2\3", 4))};
  EXPECT_EQ(manager_->Receive("FAR", binary), Err(CasError::UnknownTaskType));
  // The refused fax leaves no event behind, so the count stays at the one received above.
  EXPECT_EQ(FAXQSTATUS(1, 2), 1);
}

// A failure of the file system that is no spool error (a queue folder that is not a folder any
// more) still answers Receive and every request with an error.
TEST_F(ManagerRequests, AnUnusableSpoolAnswersWithAnErrorInsteadOfThrowing) {
  EmbeddedManager other(BaseOptions());  // answers on top of manager_ and moves the generation
  ASSERT_GT(Send(0xF021, 0x0100), 0);
  // The folder is moved away and a plain file put under its name, so that work on the log queue
  // fails in the file system itself.
  fs::rename(spool() / "log", dir_.path() / "log");
  Write("spool/log", "not a folder");
  const std::array<fs::path, 1> files = {Write("in.txt", "x")};
  SHORT reply = 0;
  // The assignment stands inside the macro because EXPECT_NO_THROW yields no value of its own.
  EXPECT_NO_THROW(reply = manager_->Receive("FAR", files));
  EXPECT_LT(reply, 0);
  // With the folder back in place the same manager must work again without a restart, so the
  // failure may not leave it in a broken state.
  fs::remove(spool() / "log");
  fs::rename(dir_.path() / "log", spool() / "log");
  EXPECT_GT(manager_->Receive("FAR", files), 0);
}

// A spool whose state file cannot be opened (a folder stands at its name) is refused with a
// system error, and the refused manager keeps no file of the spool open.
TEST_F(ManagerRequests, ASpoolThatCannotBeOpenedIsRefusedWithoutLeakingAFile) {
  const auto open_files = [] {
    // The iterator's own descriptor is counted too, but it is so in both counts and does not
    // affect the comparison.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  Options options = BaseOptions();
  options.spool = dir_.path() / "broken";
  fs::create_directories(options.spool / "state");
  const auto before = open_files();
  // When a constructor throws, the object's destructor does not run, so whatever was opened up to
  // that point has to be closed by other means. The count after it shows whether it was.
  EXPECT_THROW(EmbeddedManager refused(options), std::system_error);
  EXPECT_EQ(open_files(), before);
}

}  // namespace
}  // namespace casfax
