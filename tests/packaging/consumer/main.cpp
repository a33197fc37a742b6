// An outside program: it compiles against the public headers exactly as a host does, pins every
// exported declaration to the interface contract, and makes a few calls.
#include <casfax.h>
#include <casfax_fax.h>
#include <casfax_host.h>
#include <casfax_manager.h>
#include <casfax_managers.h>
#include <casfax_protocol.h>

#include <cstdio>
#include <type_traits>

using namespace casfax;

// Only the public headers are on a consumer's include path: the library's own headers, by their
// bare names or by their folders, are not.
#if __has_include("codec.h") ||                                                     \
                  __has_include(                                                    \
                      "internal.h") ||                                              \
                      __has_include(                                                \
                          "engine.h") ||                                            \
                          __has_include(                                            \
                              "gateway.h") ||                                       \
                              __has_include(                                        \
                                  "records.h") ||                                   \
                                  __has_include(                                    \
                                      "spool.h") ||                                 \
                                      __has_include(                                \
                                          "fax/internal.h") ||                      \
                                          __has_include("cas/gateway/gateway.h") || \
                                                        __has_include("managers/embedded/codec.h")
#error a private header of casfax is on the consumer's include path
#endif

template <typename Expected, typename Actual>
constexpr bool Is(Actual) {
  return std::is_same_v<Expected, Actual>;
}

using OptText = std::optional<std::string_view>;
using OptByte = std::optional<BYTE>;
using OptLong = std::optional<LONG>;
using Buffer = std::span<std::byte>;

static_assert(Is<BYTE (*)()>(&FAXINSTALLED));
static_assert(Is<void (*)(ULONG)>(&GETSEGOFF));
static_assert(Is<LONG (*)(LONG)>(&LONG2DOSD));
static_assert(Is<LONG (*)(LONG)>(&LONG2DOST));
static_assert(Is<LONG (*)(std::string_view)>(&CVTHEX2NUM));
static_assert(Is<std::array<char, 16> (*)(LONG)>(&CVTNUM2HEX));
static_assert(Is<BYTE (*)(BYTE)>(&FAXSETRES));
static_assert(Is<BYTE (*)(BYTE)>(&FAXSETSIZE));
static_assert(Is<BYTE (*)(OptLong, OptLong)>(&FAXSETEVENT));
static_assert(Is<BYTE (*)(BYTE, OptText)>(&FAXSETCVRPGE));
static_assert(Is<SHORT (*)(std::string_view, std::string_view, OptText)>(&FAXSENDONEFILE));
static_assert(Is<BYTE (*)(OptText, OptText, OptText)>(&FAXQCREATE));
static_assert(Is<SHORT (*)(std::string_view, OptByte, OptByte, OptByte, OptByte)>(&FAXQFILE));
static_assert(Is<SHORT (*)(std::string_view)>(&FAXQREMOVE));
static_assert(Is<SHORT (*)(std::string_view, std::string_view, OptByte)>(&FAXQSUBMIT));
static_assert(Is<SHORT (*)(OptLong, OptByte, OptByte)>(&FAXFINDFIRST));
static_assert(Is<SHORT (*)(OptByte)>(&FAXFINDNEXT));
static_assert(Is<SHORT (*)(Buffer)>(&FAXCURRENTEVENT));
static_assert(Is<LONG (*)(OptByte, OptByte)>(&FAXQSTATUS));
static_assert(Is<LONG (*)(LONG, OptByte, OptLong)>(&FAXOPEN));
static_assert(Is<LONG (*)(LONG, std::span<char>, OptLong)>(&FAXREAD));
static_assert(Is<LONG (*)(LONG)>(&FAXCLOSE));
static_assert(Is<LONG (*)(LONG, OptByte, OptLong)>(&FAXDELETEONE));
static_assert(Is<LONG (*)(BYTE)>(&FAXDELETEALL));
static_assert(Is<LONG (*)(LONG, std::string_view, OptLong)>(&FAXMOVEFILE));
static_assert(Is<LONG (*)(LONG, OptByte)>(&FAXGETEVENTD));
static_assert(Is<LONG (*)(LONG, OptLong)>(&FAXSETEVENTD));
static_assert(Is<LONG (*)(LONG, OptByte)>(&FAXGETEVENTT));
static_assert(Is<LONG (*)(LONG, OptLong)>(&FAXSETEVENTT));
static_assert(Is<LONG (*)()>(&FAXABORTCEVENT));
static_assert(Is<LONG (*)(Buffer)>(&FAXGETEDB));
static_assert(Is<BYTE (*)(BYTE, OptByte)>(&FAXRECSTATE));
static_assert(Is<LONG (*)(Buffer)>(&FAXGETHWSTAT));
static_assert(Is<LONG (*)(OptByte)>(&FAXDIAGS));
static_assert(Is<LONG (*)(LONG, OptByte)>(&FAXSETCVRSTAT));

static_assert(Is<Registers*>(&REGISTERS) && Is<USHORT*>(&FAXINT) && Is<USHORT*>(&MULTINUM) &&
              Is<LONG*>(&INTRESULT) && Is<ULONG*>(&UADDRESS) && Is<USHORT*>(&SEGMENT) &&
              Is<USHORT*>(&OFFSET) && Is<LONG*>(&RTNVAL));
static_assert(sizeof(REGISTERS) == 24 && sizeof(G_SENDONE) == 3134 && sizeof(G_ECF) == 3263 &&
              sizeof(FILETRANREC) == 128);
static_assert(ERR_CTL_EXISTS == -779 && ERR_CTL_WRITE == -780 && ERR_FTR_WRITE == -781 &&
              ERR_CTL_CLOSE == -782 && ERR_CTL_CREATE == -783 && LIST_ERROR_BASE == 700);

static_assert(protocol::kTaskQueue == 0 && protocol::kReceiveQueue == 1 &&
              protocol::kLogQueue == 2 && protocol::kStatusDone == 0 &&
              protocol::kStatusAborted == 5 && protocol::kTypeDcx == 2 &&
              protocol::kControlHeaderSize == 0x17F && protocol::kMaxPhoneLength == 46);
static_assert([] {
  char field[5] = {'x', 'x', 'x', 'x', 'x'};
  protocol::StoreTerminated(field, "ab   cd");
  return protocol::TerminatedText(field) == "ab" && field[4] == '\0';
}());

static_assert(
    Is<host::InterruptHandler (*)(USHORT, host::InterruptHandler)>(&host::SetInterruptVector));
static_assert(Is<ULONG (*)(const void*, std::size_t)>(&host::FarAddress));
static_assert(Is<std::span<std::byte> (*)(USHORT, USHORT)>(&host::ResolveFar));
static_assert(Is<LONG (*)()>(&host::Today) && Is<LONG (*)()>(&host::Clock));
static_assert(Is<LONG (*)(LONG)>(&host::YearOf) && Is<LONG (*)(LONG)>(&host::MonthOf) &&
              Is<LONG (*)(LONG)>(&host::DayOf));
static_assert(Is<LONG (*)(LONG, LONG, LONG)>(&host::DateOf));
static_assert(Is<std::string (*)(LONG)>(&host::FormatTime));
static_assert(Is<LONG (*)(std::string_view)>(&host::ParseTime));
static_assert(Is<USHORT (*)(std::string_view, USHORT, USHORT&)>(&host::CreateNewFile));
static_assert(Is<USHORT (*)(std::string_view, USHORT&)>(&host::OpenFile));
static_assert(Is<USHORT (*)(USHORT, const void*, USHORT, USHORT&)>(&host::WriteFile));
static_assert(Is<USHORT (*)(USHORT, void*, USHORT, USHORT&)>(&host::ReadFile));
static_assert(Is<SHORT (*)(USHORT)>(&host::CloseFile));
static_assert(Is<USHORT (*)(std::string_view)>(&host::DeleteFile));

// The embedded manager is one implementation of the manager interface, and its own names for the
// interface's types stay valid.
static_assert(std::is_base_of_v<manager::Manager, manager::EmbeddedManager>);
static_assert(std::is_same_v<manager::EmbeddedManager::CallReport, manager::CallReport>);
static_assert(std::is_same_v<manager::EmbeddedManager::DialRecord, manager::DialRecord>);

int main() {
  if (FAXINSTALLED() != 0) return 1;  // nothing answers the manager interrupt yet
  host::SetInterruptVector(FAXINT, [](Registers& r) {
    r.AX |= 0xFF;
    return USHORT{0};
  });
  if (FAXINSTALLED() != 1) return 2;
  if (LONG2DOSD(host::DateOf(3, 15, 2024)) != 22639) return 3;
  const std::array<char, 16> hex = CVTNUM2HEX(255);
  if (CVTHEX2NUM(std::string_view(hex.data(), hex.size())) != 255) return 4;
  std::puts("consumer: ok");
  return 0;
}
