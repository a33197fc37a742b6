// The host runtime's record list: numbering, lookup by QFileName, removal and its errors,
// checked directly and against a plain vector over long random runs.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casfax_host.h"

namespace casfax::host {
namespace {

std::span<std::byte, kListRecordSize> Bytes(FileTransferRecord& record) {
  return std::span<std::byte, kListRecordSize>(reinterpret_cast<std::byte*>(&record),
                                               kListRecordSize);
}

// A record named `name`, told apart from others of that name by `serial`; every byte is set so
// a partial copy shows.
FileTransferRecord Make(const std::string& name, USHORT serial) {
  FileTransferRecord record;
  std::memset(&record, 0xA5, sizeof record);
  std::memset(record.QFileName, 0, sizeof record.QFileName);
  std::memcpy(record.QFileName, name.data(), std::min(name.size(), sizeof record.QFileName));
  record.PageCount = serial;
  record.Reserved61[30] = static_cast<BYTE>(serial);
  return record;
}

void Append(const std::string& name, USHORT serial) {
  FileTransferRecord record = Make(name, serial);
  ListAppend(ListCount() + 1, Bytes(record));
  ASSERT_EQ(ListError(), 0);
}

USHORT SerialAt(LONG number) {
  FileTransferRecord record{};
  ListGet(number, Bytes(record));
  EXPECT_EQ(ListError(), 0) << "record " << number;
  return record.PageCount;
}

std::vector<USHORT> Serials() {
  std::vector<USHORT> serials;
  for (LONG n = 1; n <= ListCount(); ++n) serials.push_back(SerialAt(n));
  return serials;
}

// Finds `name` and removes it; the serial of the record removed, or -ListError().
int Remove(const std::string& name) {
  FileTransferRecord record = Make(name, 0);
  ListFindByName(Bytes(record));
  if (ListError() != 0) return -ListError();
  ListDeleteCurrent();
  if (ListError() != 0) return -ListError();
  return record.PageCount;
}

TEST(HostList, RecordsComeBackWholeInAppendOrder) {
  ListReset();
  EXPECT_EQ(ListCount(), 0);
  Append("c.txt", 1);
  Append("a.txt", 2);
  Append("b.txt", 3);
  EXPECT_EQ(ListCount(), 3);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{1, 2, 3}));
  FileTransferRecord got{};
  ListGet(2, Bytes(got));
  const FileTransferRecord want = Make("a.txt", 2);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
}

TEST(HostList, AppendOnlyAtTheNextPosition) {
  ListReset();
  Append("a", 1);
  FileTransferRecord record = Make("b", 2);
  for (const LONG position : {LONG{0}, LONG{1}, LONG{3}, LONG{-1}, LONG{0x7FFFFFFF}}) {
    ListAppend(position, Bytes(record));
    EXPECT_EQ(ListError(), kListBadPosition) << position;
  }
  EXPECT_EQ(Serials(), (std::vector<USHORT>{1}));
  ListAppend(2, Bytes(record));
  EXPECT_EQ(ListError(), 0);
  EXPECT_EQ(ListCount(), 2);
}

TEST(HostList, GetOutsideTheListFailsAndLeavesTheBuffer) {
  ListReset();
  Append("a", 1);
  Append("b", 2);
  for (const LONG number : {LONG{0}, LONG{3}, LONG{-1}, LONG{-0x7FFFFFFF - 1}}) {
    FileTransferRecord buffer = Make("mine", 9);
    ListGet(number, Bytes(buffer));
    EXPECT_EQ(ListError(), kListBadNumber) << number;
    EXPECT_EQ(USHORT{buffer.PageCount}, 9);  // a copy: the field is unaligned
    // A failed lookup leaves nothing current, so nothing can be removed by mistake.
    ListDeleteCurrent();
    EXPECT_EQ(ListError(), kListNoCurrent);
  }
  EXPECT_EQ(ListCount(), 2);
}

TEST(HostList, FindTakesTheLowestNumberedMatchAndNeverReorders) {
  ListReset();
  Append("dup", 1);
  Append("x", 2);
  Append("dup", 3);
  Append("dup", 4);
  FileTransferRecord probe = Make("dup", 0);
  ListFindByName(Bytes(probe));
  EXPECT_EQ(ListError(), 0);
  EXPECT_EQ(USHORT{probe.PageCount}, 1);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{1, 2, 3, 4}));
  EXPECT_EQ(Remove("dup"), 1);
  EXPECT_EQ(Remove("dup"), 3);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{2, 4}));
  EXPECT_EQ(Remove("dup"), 4);
  EXPECT_EQ(Remove("dup"), -kListNotFound);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{2}));
}

TEST(HostList, KeyIsTheNameUpToItsNulWithinEightyBytes) {
  ListReset();
  const std::string full(80, 'n');  // fills the field: no NUL at all
  Append(full, 1);
  Append("short", 2);
  Append("", 3);

  const struct {
    std::string probe;
    int serial;  // found, or -kListNotFound
  } cases[] = {
      {full, 1},
      {std::string(79, 'n'), -kListNotFound},
      {"short", 2},
      {std::string("short\0tail", 10), 2},  // bytes past the NUL are not part of the key
      {"shor", -kListNotFound},
      {"short ", -kListNotFound},
      {"SHORT", -kListNotFound},
      {"", 3},
  };
  for (const auto& c : cases) {
    FileTransferRecord probe = Make(c.probe, 0);
    ListFindByName(Bytes(probe));
    const int got = ListError() == 0 ? probe.PageCount : -ListError();
    EXPECT_EQ(got, c.serial) << '"' << c.probe << '"';
  }
}

TEST(HostList, DeleteRenumbersAndNeedsACurrentRecord) {
  ListReset();
  ListDeleteCurrent();
  EXPECT_EQ(ListError(), kListNoCurrent);
  // Appended, not "f" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on that form here.
  for (USHORT serial = 1; serial <= 4; ++serial)
    Append(std::string("f").append(std::to_string(serial)), serial);
  EXPECT_EQ(SerialAt(2), 2);  // ListGet makes record 2 current
  ListDeleteCurrent();
  EXPECT_EQ(ListError(), 0);
  EXPECT_EQ(ListCount(), 3);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{1, 3, 4}));
  EXPECT_EQ(SerialAt(3), 4);
  ListDeleteCurrent();
  ListDeleteCurrent();  // the current record is gone: nothing more to remove
  EXPECT_EQ(ListError(), kListNoCurrent);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{1, 3}));
  // A failed find after a successful one does not leave the earlier record to be deleted.
  EXPECT_EQ(SerialAt(1), 1);
  FileTransferRecord probe = Make("nobody", 0);
  ListFindByName(Bytes(probe));
  EXPECT_EQ(ListError(), kListNotFound);
  ListDeleteCurrent();
  EXPECT_EQ(ListError(), kListNoCurrent);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{1, 3}));
  // A removed name can come back at the end.
  Append("f2", 5);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{1, 3, 5}));
  EXPECT_EQ(Remove("f2"), 5);
}

TEST(HostList, ResetEmptiesEverything) {
  ListReset();
  Append("a", 1);
  Append("b", 2);
  EXPECT_EQ(SerialAt(1), 1);
  FileTransferRecord record = Make("a", 0);
  ListAppend(7, Bytes(record));
  ListReset();
  EXPECT_EQ(ListCount(), 0);
  EXPECT_EQ(ListError(), 0);
  ListDeleteCurrent();
  EXPECT_EQ(ListError(), kListNoCurrent);
  EXPECT_EQ(Remove("a"), -kListNotFound);
  ListGet(1, Bytes(record));
  EXPECT_EQ(ListError(), kListBadNumber);
  Append("b", 3);
  EXPECT_EQ(Serials(), (std::vector<USHORT>{3}));
}

// Long random runs against a vector: appends, removals by name and by number, over lists large
// enough that removed records pile up and get compacted away many times.
TEST(HostList, AgreesWithAVectorOverLongRandomRuns) {
  struct Entry {
    unsigned name;
    USHORT serial;
  };
  const auto name_of = [](unsigned name) { return "file" + std::to_string(name); };
  std::mt19937 random(20240611);
  for (const unsigned names : {30000u, 40u}) {  // mostly distinct names, then many duplicates
    SCOPED_TRACE(names);
    ListReset();
    std::vector<Entry> model;
    std::size_t peak = 0;
    USHORT serial = 0;  // at most 56000 appends: serials stay distinct
    for (int step = 0; step < 56000; ++step) {
      const unsigned action = random() % 10;
      // Grow for the first half, then shrink, so the list passes 10,000 records and back.
      const bool growing = step < 28000 ? action < 7 : action < 3;
      if (growing || model.empty()) {
        const unsigned name = random() % names;
        Append(name_of(name), ++serial);
        model.push_back({name, serial});
      } else if (action % 2 == 0) {
        const unsigned name = model[random() % model.size()].name;
        std::size_t lowest = 0;
        while (model[lowest].name != name) ++lowest;
        ASSERT_EQ(Remove(name_of(name)), model[lowest].serial);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(lowest));
      } else {
        const std::size_t index = random() % model.size();
        ASSERT_EQ(SerialAt(static_cast<LONG>(index + 1)), model[index].serial);
        ListDeleteCurrent();
        ASSERT_EQ(ListError(), 0);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
      }
      ASSERT_EQ(ListCount(), static_cast<LONG>(model.size()));
      peak = std::max(peak, model.size());
      if (step % 5000 == 0) {
        for (std::size_t i = 0; i < model.size(); ++i) {
          ASSERT_EQ(SerialAt(static_cast<LONG>(i + 1)), model[i].serial) << "record " << i + 1;
        }
      }
    }
    EXPECT_GT(peak, 10000u);
  }
}

}  // namespace
}  // namespace casfax::host
