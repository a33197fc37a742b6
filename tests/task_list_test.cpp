// The transfer list: starting a task, adding and removing its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"

namespace casfax {
namespace {

// The list as records, read through a buffer of the test's own.
std::vector<FileTransferRecord> Records() {
  std::vector<FileTransferRecord> records(static_cast<std::size_t>(host::ListCount()));
  for (std::size_t k = 0; k < records.size(); ++k) {
    // List positions start at 1, so records[0] receives entry 1. The record is filled in place as
    // raw bytes through a span of fixed length.
    host::ListGet(static_cast<LONG>(k + 1),
                  std::span<std::byte, host::kListRecordSize>(
                      reinterpret_cast<std::byte*>(&records[k]), host::kListRecordSize));
  }
  return records;
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const FileTransferRecord& r : Records()) {
    // strnlen stops at the field's end, so a name without a terminator cannot run into the fields
    // behind it.
    names.emplace_back(r.QFileName, strnlen(r.QFileName, sizeof r.QFileName));
  }
  return names;
}

TEST(TransferList, FileAppendsRecordsInCallOrderWithTheirOptions) {
  FAXQCREATE();
  EXPECT_EQ(FAXQFILE("first.txt"), 1);
  EXPECT_EQ(FAXQFILE("second.pcx", 1, 2, 3, 4), 1);
  EXPECT_EQ(FAXQFILE("third.dcx", 2, std::nullopt, std::nullopt, 5), 1);
  ASSERT_EQ(Names(), (std::vector<std::string>{"first.txt", "second.pcx", "third.dcx"}));

  const std::vector<FileTransferRecord> records = Records();
  struct Expected {
    BYTE type, size, opt60, opt5f;
  };
  // One row for each file added above: the first passes no options and expects zeros, and the
  // third shows that a nullopt between given options also stores 0 without shifting the last one.
  const Expected expected[] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {2, 0, 0, 5}};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(records[k].FileType, expected[k].type);
    EXPECT_EQ(records[k].TextSize, expected[k].size);
    EXPECT_EQ(records[k].PageOpt60, expected[k].opt60);
    EXPECT_EQ(records[k].PageOpt5F, expected[k].opt5f);
    FileTransferRecord rest = records[k];
    rest.FileType = rest.TextSize = rest.PageOpt60 = rest.PageOpt5F = 0;
    std::memset(rest.QFileName, 0, sizeof rest.QFileName);
    EXPECT_TRUE(std::all_of(reinterpret_cast<const char*>(&rest),
                            reinterpret_cast<const char*>(&rest) + sizeof rest,
                            [](char c) { return c == 0; }))
        << "every other byte, the name's padding among them, is zero";
  }
}

TEST(TransferList, FileCutsTheNameToSeventyNineCharacters) {
  FAXQCREATE();
  // Of 90 characters 79 are kept, and index 79, the 80th byte, must hold the terminator.
  const std::string name(90, 'n');
  ASSERT_EQ(FAXQFILE(name), 1);
  const FileTransferRecord record = Records().at(0);
  EXPECT_EQ(std::string(record.QFileName, 79), name.substr(0, 79));
  EXPECT_EQ(record.QFileName[79], '\0');
}

TEST(TransferList, RemoveDropsTheFirstRecordOfThatNameOnly) {
  FAXQCREATE();
  // The duplicate b.txt shows which record goes: removing entry 2 leaves a, c, b, whereas removing
  // the last one would leave a, b, c. The second removal then finds the remaining b.txt.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "b.txt"}) ASSERT_EQ(FAXQFILE(name, 1), 1);
  EXPECT_EQ(FAXQREMOVE("b.txt  "), 1) << "trailing blanks are dropped as when it was added";
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "c.txt", "b.txt"}));
  EXPECT_EQ(FAXQREMOVE("b.txt"), 1);
  EXPECT_EQ(FAXQREMOVE("a.txt"), 1);
  EXPECT_EQ(Names(), (std::vector<std::string>{"c.txt"}));
}

TEST(TransferList, RemoveOfAMissingNameFailsAndChangesNothing) {
  FAXQCREATE();
  ASSERT_EQ(FAXQFILE("a.txt"), 1);
  ASSERT_EQ(FAXQFILE("b.txt"), 1);
  // The names cover one that is absent, a mere prefix of a stored name, a difference in case
  // alone, and an empty name. The list is compared after each call, so a removal that reports
  // failure but still drops a record is caught.
  for (const char* missing : {"c.txt", "a.tx", "A.TXT", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(FAXQREMOVE(missing), -(LIST_ERROR_BASE + host::kListNotFound));
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  }
}

TEST(TransferList, CreateStartsAnEmptyTaskAndResetsOnlyTheControlRecord) {
  // Fills the global control record and the list with leftovers first, since a create on fresh
  // state would prove nothing about the reset.
  FAXSETRES(1);
  FAXSETEVENT(host::DateOf(3, 15, 2024), 3600);
  FAXSETCVRPGE(1, "cover");
  G_ECF.TaskOptionD9 = 9;
  G_ECF.Phone[0] = '5';
  ASSERT_EQ(FAXQFILE("left.txt"), 1);
  // Copied after the setters have run, so the comparison at the end shows what FAXQCREATE alone
  // does to the single-send record.
  const SendOneRecord single = G_SENDONE;

  EXPECT_EQ(FAXQCREATE(), 1);
  EXPECT_EQ(host::ListCount(), 0);
  // A reset record is all zeros except for the cover text, which is blanks, and the tag. memcmp
  // then compares the whole record, so a field added to it later is covered too.
  ControlRecord expected{};
  std::fill(std::begin(expected.CoverText), std::end(expected.CoverText), ' ');
  std::copy(TAG_TEXT.begin(), TAG_TEXT.end(), expected.AppTag);
  EXPECT_EQ(std::memcmp(&G_ECF, &expected, sizeof expected), 0)
      << "only the tag is set; names, schedule, cover and options are gone";
  EXPECT_EQ(std::memcmp(&G_SENDONE, &single, sizeof single), 0);
}

TEST(TransferList, CreateStoresTheNamesCutToTheirFields) {
  const std::string sender(40, 's');
  const std::string dest = "Head Office   ";
  const std::string logo(100, 'l');
  EXPECT_EQ(FAXQCREATE(sender, dest, logo), 1);
  // Building the string from the field reads up to the first NUL, so a match proves both the cut,
  // 31 of 40 characters here, and the terminator behind it. The recipient name also loses its
  // trailing blanks.
  EXPECT_EQ(std::string(G_ECF.SenderName), sender.substr(0, 31));
  EXPECT_EQ(std::string(G_ECF.DestName), "Head Office");
  EXPECT_EQ(std::string(G_ECF.LogoPath), logo.substr(0, 79));
  EXPECT_EQ(std::string(G_ECF.AppTag), TAG_TEXT);
}

TEST(TransferList, CreateKeepsNamesTakenFromTheLastTask) {
  // A new task to the same recipient, passing the names the last task left in the record.
  FAXQCREATE("Sender", "Head Office", "logo.pcx");
  // The arguments point into the very record the call resets. The names must be taken out before
  // the record is cleared, or the new task would get empty ones.
  EXPECT_EQ(FAXQCREATE(G_ECF.SenderName, G_ECF.DestName, G_ECF.LogoPath), 1);
  EXPECT_EQ(std::string(G_ECF.SenderName), "Sender");
  EXPECT_EQ(std::string(G_ECF.DestName), "Head Office");
  EXPECT_EQ(std::string(G_ECF.LogoPath), "logo.pcx");
}

}  // namespace
}  // namespace casfax
