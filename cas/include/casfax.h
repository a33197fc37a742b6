// casfax: fax services over a CAS fax manager.
//
// The exported interface is a flat set of upper-case functions and module-level variables. A host
// fills the submission records through the settings calls, submits single files or multi-file
// tasks, and browses and manages the manager's queues. Every call that reaches the manager loads
// REGISTERS, issues the manager interrupt through the host runtime (casfax_host.h) and builds its
// result from the reply, which stays in REGISTERS until the next manager call.
//
// The library is single-threaded: all calls share the exported records and the register block,
// so a host must not run two calls at once. Nothing is logged; failures travel only through
// results and the status variables INTRESULT and RTNVAL.
//
// Conventions:
//  - A text argument is read up to its size(); a NUL inside is an ordinary character.
//  - Storing a text into a NUL-terminated field of n bytes keeps at most n - 1 characters, then
//    drops trailing blanks of what is kept; an empty text leaves the field empty.
//  - An event handle is passed as a LONG; the manager receives its low 16 bits.
//  - A queue selector names the task queue (0), the receive queue (1) or the log queue (2).
//  - A manager reply AX of zero or more is success, a negative AX is a CAS error (CasError).
#ifndef CASFAX_CASFAX_H_
#define CASFAX_CASFAX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace casfax {

using BYTE = std::uint8_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// Records shared with the manager. Packed, little-endian, with the manager's field names.

#pragma pack(push, 1)

// The register block handed to the manager interrupt. The four segment words follow the
// general block; the library writes only DS.
struct Registers {
  USHORT AX;
  USHORT BX;
  USHORT CX;
  USHORT DX;
  USHORT Spare[4];  // cleared before every call, otherwise unused
  USHORT ES;
  USHORT CS;
  USHORT SS;
  USHORT DS;
};

// The single-file submission record that manager function 15h takes by address (G_SENDONE).
struct SendOneRecord {
  BYTE TransferType;  // resolution, 0 or 1
  BYTE TextSize;      // 0 or 1
  USHORT SendTime;    // packed DOS time, 0 = not set
  USHORT SendDate;    // packed DOS date, 0 = not set
  char DestName[32];  // NUL-terminated
  char FilePath[80];  // NUL-terminated
  char Phone[47];     // NUL-terminated
  char AppTag[64];    // NUL-terminated
  BYTE ReservedE5;
  BYTE CoverFlag;  // 1 = a cover page is sent
  BYTE ReservedE7[23];
  char CoverText[2880];  // 36 lines of 80 bytes, blank-padded
};

// The task control record that begins every task control file (G_ECF). Fields the manager
// fills are zero in every control file the library writes.
struct ControlRecord {
  BYTE EventType;     // 0 = send
  BYTE TransferType;  // 0 or 1
  SHORT EventStatus;  // manager
  USHORT SendTime;    // packed DOS time
  USHORT SendDate;    // packed DOS date
  SHORT FileCount;    // number of file transfer records in the control file
  SHORT FtrOffset;    // byte offset of the first file transfer record
  char Phone[47];
  char AppTag[64];
  BYTE Reserved7B;
  BYTE ConnectSec;   // manager
  BYTE ConnectMin;   // manager
  BYTE ConnectHour;  // manager
  ULONG TotalPages;  // manager
  ULONG PagesSent;   // manager
  USHORT FilesSent;  // manager
  BYTE CoverFlag;
  USHORT ErrorCount;     // manager
  BYTE DeleteFilesFlag;  // never written by the library; read by the manager
  USHORT Reserved8D;
  BYTE Reserved8F[53];
  BYTE ReservedC4[20];
  BYTE CoverReadFlag;  // never written by the library; the manager's, set through FAXSETCVRSTAT
  BYTE TaskOptionD9;
  char RemoteCsid[21];  // manager
  char DestName[32];
  char SenderName[32];
  char LogoPath[80];
  char CoverText[2880];
};

// One file of a task, as it follows the control record in a task control file (FILETRANREC).
struct FileTransferRecord {
  BYTE FileType;  // 0 text, 1 PCX, 2 DCX
  BYTE TextSize;
  BYTE FileStatus;     // manager
  ULONG BytesSent;     // manager
  ULONG FileSize;      // manager
  USHORT PagesSent;    // manager
  USHORT PageCount;    // manager
  char QFileName[80];  // NUL-terminated path of the file
  BYTE PageOpt5F;
  BYTE PageOpt60;
  BYTE Reserved61[31];
};

#pragma pack(pop)

static_assert(std::is_standard_layout_v<Registers> && std::is_trivially_copyable_v<Registers>);
static_assert(sizeof(Registers) == 24);
static_assert(offsetof(Registers, AX) == 0 && offsetof(Registers, BX) == 2 &&
              offsetof(Registers, CX) == 4 && offsetof(Registers, DX) == 6 &&
              offsetof(Registers, Spare) == 8 && offsetof(Registers, ES) == 16 &&
              offsetof(Registers, DS) == 22);

static_assert(std::is_standard_layout_v<SendOneRecord> &&
              std::is_trivially_copyable_v<SendOneRecord>);
static_assert(sizeof(SendOneRecord) == 3134);
static_assert(
    offsetof(SendOneRecord, TextSize) == 0x01 && offsetof(SendOneRecord, SendTime) == 0x02 &&
    offsetof(SendOneRecord, SendDate) == 0x04 && offsetof(SendOneRecord, DestName) == 0x06 &&
    offsetof(SendOneRecord, FilePath) == 0x26 && offsetof(SendOneRecord, Phone) == 0x76 &&
    offsetof(SendOneRecord, AppTag) == 0xA5 && offsetof(SendOneRecord, ReservedE5) == 0xE5 &&
    offsetof(SendOneRecord, CoverFlag) == 0xE6 && offsetof(SendOneRecord, ReservedE7) == 0xE7 &&
    offsetof(SendOneRecord, CoverText) == 0xFE);

static_assert(std::is_standard_layout_v<ControlRecord> &&
              std::is_trivially_copyable_v<ControlRecord>);
static_assert(sizeof(ControlRecord) == 3263);
static_assert(
    offsetof(ControlRecord, TransferType) == 0x01 && offsetof(ControlRecord, EventStatus) == 0x02 &&
    offsetof(ControlRecord, SendTime) == 0x04 && offsetof(ControlRecord, SendDate) == 0x06 &&
    offsetof(ControlRecord, FileCount) == 0x08 && offsetof(ControlRecord, FtrOffset) == 0x0A &&
    offsetof(ControlRecord, Phone) == 0x0C && offsetof(ControlRecord, AppTag) == 0x3B &&
    offsetof(ControlRecord, Reserved7B) == 0x7B && offsetof(ControlRecord, ConnectSec) == 0x7C &&
    offsetof(ControlRecord, ConnectMin) == 0x7D && offsetof(ControlRecord, ConnectHour) == 0x7E &&
    offsetof(ControlRecord, TotalPages) == 0x7F && offsetof(ControlRecord, PagesSent) == 0x83 &&
    offsetof(ControlRecord, FilesSent) == 0x87 && offsetof(ControlRecord, CoverFlag) == 0x89 &&
    offsetof(ControlRecord, ErrorCount) == 0x8A &&
    offsetof(ControlRecord, DeleteFilesFlag) == 0x8C &&
    offsetof(ControlRecord, Reserved8D) == 0x8D && offsetof(ControlRecord, Reserved8F) == 0x8F &&
    offsetof(ControlRecord, ReservedC4) == 0xC4 && offsetof(ControlRecord, CoverReadFlag) == 0xD8 &&
    offsetof(ControlRecord, TaskOptionD9) == 0xD9 && offsetof(ControlRecord, RemoteCsid) == 0xDA &&
    offsetof(ControlRecord, DestName) == 0xEF && offsetof(ControlRecord, SenderName) == 0x10F &&
    offsetof(ControlRecord, LogoPath) == 0x12F && offsetof(ControlRecord, CoverText) == 0x17F);

static_assert(std::is_standard_layout_v<FileTransferRecord> &&
              std::is_trivially_copyable_v<FileTransferRecord>);
static_assert(sizeof(FileTransferRecord) == 128);
static_assert(offsetof(FileTransferRecord, TextSize) == 0x01 &&
              offsetof(FileTransferRecord, FileStatus) == 0x02 &&
              offsetof(FileTransferRecord, BytesSent) == 0x03 &&
              offsetof(FileTransferRecord, FileSize) == 0x07 &&
              offsetof(FileTransferRecord, PagesSent) == 0x0B &&
              offsetof(FileTransferRecord, PageCount) == 0x0D &&
              offsetof(FileTransferRecord, QFileName) == 0x0F &&
              offsetof(FileTransferRecord, PageOpt5F) == 0x5F &&
              offsetof(FileTransferRecord, PageOpt60) == 0x60 &&
              offsetof(FileTransferRecord, Reserved61) == 0x61);

// ---------------------------------------------------------------------------------------------
// Exported variables.

extern Registers REGISTERS;  // the last manager call's request and reply
extern USHORT FAXINT;        // interrupt number of every manager call, initially 2Fh
extern USHORT MULTINUM;      // multiplex number; its low byte goes into AH, initially CBh
extern LONG INTRESULT;       // what the interrupt service returned for the last manager call
extern ULONG UADDRESS;       // work variables for the host; the library never touches them
extern USHORT SEGMENT;
extern USHORT OFFSET;
extern SendOneRecord G_SENDONE;
extern ControlRecord G_ECF;
extern FileTransferRecord FILETRANREC;  // the record buffer of every transfer list operation
extern LONG RTNVAL;                     // status of the last one-byte read of FAXREAD

// The application tag written into AppTag of every submission.
inline constexpr std::string_view TAG_TEXT = "Fax Sent with Zavro v.01";

// Results of FAXQSUBMIT that the library detects itself.
inline constexpr SHORT ERR_CTL_EXISTS = -779;  // a file of that name exists; it was not touched
inline constexpr SHORT ERR_CTL_WRITE = -780;   // the control record was not written in full
inline constexpr SHORT ERR_FTR_WRITE = -781;   // a file transfer record was not written in full
inline constexpr SHORT ERR_CTL_CLOSE = -782;   // closing the control file failed
inline constexpr SHORT ERR_CTL_CREATE = -783;  // the control file could not be created
// Transfer list failures come back as -(LIST_ERROR_BASE + n) for the list's error n.
inline constexpr LONG LIST_ERROR_BASE = 700;

// ---------------------------------------------------------------------------------------------
// Detection and addressing.

// Asks manager function 00h whether a manager is installed: 1 when it answers AL = FFh, else 0.
BYTE FAXINSTALLED();

// Points DS:DX of REGISTERS at a far address: DX = low word (offset), DS = high word (segment).
// Changes no other field.
void GETSEGOFF(ULONG address);

// ---------------------------------------------------------------------------------------------
// Conversions. Pure functions; out-of-range input wraps in 32-bit arithmetic.

// The packed DOS date of a date number: (year - 1980) << 9 ^ month << 5 ^ day, modulo 2^32.
// A year outside 1980..2107 wraps; the result is never sign-extended from 16 bits.
LONG LONG2DOSD(LONG date);

// The packed DOS time of a time number: hours << 11 ^ minutes << 5 ^ seconds / 2, the halving
// rounded to the nearest integer with ties to even (59 seconds give 30).
LONG LONG2DOST(LONG time);

// The value of the hexadecimal digits at the start of text (at most its first 16 characters,
// trailing blanks ignored), modulo 2^32. A non-digit ends the scan after one more multiplication
// by 16. Never fails.
LONG CVTHEX2NUM(std::string_view text);

// value as uppercase hexadecimal digits without leading zeros, left-aligned in 16 characters and
// padded with blanks. 0 gives 16 blanks; a negative value gives its 32-bit form ("FFFFFFFF").
std::array<char, 16> CVTNUM2HEX(LONG value);

// ---------------------------------------------------------------------------------------------
// Settings. Each writes only into G_SENDONE and G_ECF.

// Stores resolution 0 or 1 into TransferType of both records and returns 1; any other value
// stores 0 and returns 0.
BYTE FAXSETRES(BYTE resolution);

// Stores text size 0 or 1 into G_SENDONE.TextSize and returns 1; any other value stores 0 and
// returns 0.
BYTE FAXSETSIZE(BYTE size);

// Stores the packed date and time of the next submission into both records; an omitted argument
// stores 0 (not set). Always returns 1.
BYTE FAXSETEVENT(std::optional<LONG> date = std::nullopt, std::optional<LONG> time = std::nullopt);

// Stores flag into CoverFlag of both records. With flag 1 the text is laid out as the cover page
// of both records: 80-character lines of which 78 reach the fax, each ending in CR LF, the last in
// NUL NUL, at most 36 lines. Returns 0 (and switches the cover page off) when flag is 1 and text
// is absent, else 1.
BYTE FAXSETCVRPGE(BYTE flag, std::optional<std::string_view> text = std::nullopt);

// Completes G_SENDONE with the file, number, tag and (when given) destination name, fills in the
// current date and time when either is unset, and submits it with manager function 15h.
// Returns the manager's AX: the new event's handle, or a negative CAS error.
SHORT FAXSENDONEFILE(std::string_view fileName, std::string_view phone,
                     std::optional<std::string_view> destName = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Multi-file tasks.

// Starts a new task: empties the transfer list, returns G_ECF to its initial state and stores
// the tag and the names given, which may be the last task's names read from G_ECF itself.
// Settings for the task must follow this call. Always returns 1.
BYTE FAXQCREATE(std::optional<std::string_view> senderName = std::nullopt,
                std::optional<std::string_view> destName = std::nullopt,
                std::optional<std::string_view> logoPath = std::nullopt);

// Appends a file to the transfer list; omitted options are 0. Returns 1, or -(700 + n) on list
// error n.
SHORT FAXQFILE(std::string_view fileName, std::optional<BYTE> fileType = std::nullopt,
               std::optional<BYTE> textSize = std::nullopt,
               std::optional<BYTE> option60 = std::nullopt,
               std::optional<BYTE> option5F = std::nullopt);

// Removes the first file of that name from the transfer list. Returns 1, or -(700 + n) on list
// error n (a name not in the list among them); a failure leaves the list unchanged.
SHORT FAXQREMOVE(std::string_view fileName);

// Writes G_ECF and the transfer list into a new task control file of that name, submits it with
// manager function 01h and deletes it once the manager has answered. Returns the manager's AX,
// or ERR_CTL_EXISTS, ERR_CTL_CREATE, ERR_CTL_WRITE, ERR_FTR_WRITE, ERR_CTL_CLOSE; on each of these
// the manager was not called and no file is left behind. option, when given, is stored into
// G_ECF.TaskOptionD9. The transfer list is never changed.
SHORT FAXQSUBMIT(std::string_view controlFile, std::string_view phone,
                 std::optional<BYTE> option = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Queue browsing and status.

// Starts a walk over a queue (function 05h): status filter (FFFFh = any, the default), direction
// (0 earliest first, 1 latest first), queue (0). Returns the handle found, or the manager's
// negative error.
SHORT FAXFINDFIRST(std::optional<LONG> status = std::nullopt,
                   std::optional<BYTE> direction = std::nullopt,
                   std::optional<BYTE> queue = std::nullopt);

// Continues the walk over a queue (function 06h). Returns the next handle, or a negative error.
SHORT FAXFINDNEXT(std::optional<BYTE> queue = std::nullopt);

// Has the manager write the status area of the event in progress into buffer (function 10h).
// The manager never writes past buffer.size(). Returns the manager's AX.
SHORT FAXCURRENTEVENT(std::span<std::byte> buffer);

// Function 11h on a queue; item 1 (default) returns AX, 2 BX, 3 CX, sign-extended; any other
// item returns 0 (the manager is still called and REGISTERS holds its reply).
LONG FAXQSTATUS(std::optional<BYTE> queue = std::nullopt, std::optional<BYTE> item = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Queue files.

// Has the manager open file fileNumber (default 0) of an event for reading (function 07h).
// Returns the file handle for FAXREAD and FAXCLOSE, or the manager's negative error.
LONG FAXOPEN(LONG handle, std::optional<BYTE> queue = std::nullopt,
             std::optional<LONG> fileNumber = std::nullopt);

// Reads up to count bytes (default and maximum: buffer.size(); a negative count reads as many)
// from a file handle into buffer: a NUL byte stands as a blank, and every position after the last
// byte read becomes a blank. When no byte arrives the buffer is unchanged. RTNVAL receives the
// status of the last read. Returns 1 when every requested byte arrived, else 0.
LONG FAXREAD(LONG fileHandle, std::span<char> buffer, std::optional<LONG> count = std::nullopt);

// Closes a file handle; returns the close result (0 on success).
LONG FAXCLOSE(LONG fileHandle);

// Has the manager delete file fileNumber (default 0) of an event (function 08h). Returns AX.
LONG FAXDELETEONE(LONG handle, std::optional<BYTE> queue = std::nullopt,
                  std::optional<LONG> fileNumber = std::nullopt);

// Has the manager delete every file of a queue (function 09h). Returns AX, or -1 without a
// manager call when queue is not 0, 1 or 2.
LONG FAXDELETEALL(BYTE queue);

// Has the manager move file fileNumber (default 1) of a received event to newPath (at most 79
// characters) (function 14h). Returns AX.
LONG FAXMOVEFILE(LONG handle, std::string_view newPath,
                 std::optional<LONG> fileNumber = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Event date and time. The get calls build their result whatever the manager answered; read
// REGISTERS.AX afterwards to know whether it found the event.

// The date number of an event's date (function 0Ah).
LONG FAXGETEVENTD(LONG handle, std::optional<BYTE> queue = std::nullopt);
// Sets a task event's date (function 0Bh); an omitted date sends zeros. Returns AX.
LONG FAXSETEVENTD(LONG handle, std::optional<LONG> date = std::nullopt);
// The time number of an event's time (function 0Ch).
LONG FAXGETEVENTT(LONG handle, std::optional<BYTE> queue = std::nullopt);
// Sets a task event's time (function 0Dh); an omitted time sends zeros. Returns AX.
LONG FAXSETEVENTT(LONG handle, std::optional<LONG> time = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Manager controls.

// Aborts the event in progress (function 02h). Returns AX.
LONG FAXABORTCEVENT();
// Has the manager write its external data block into buffer (function 0Eh). Returns AX.
LONG FAXGETEDB(std::span<std::byte> buffer);
// Gets or sets the receive state (function 0Fh, DH = mode, DL = rings). Returns AL of the reply,
// or 255 without a manager call when mode is 1 and rings is omitted.
BYTE FAXRECSTATE(BYTE mode, std::optional<BYTE> rings = std::nullopt);
// Has the manager write its hardware status into buffer (function 12h). Returns AX.
LONG FAXGETHWSTAT(std::span<std::byte> buffer);
// Runs or polls the manager's diagnostics (function 13h, DL = mode, default 0). Returns AX.
LONG FAXDIAGS(std::optional<BYTE> mode = std::nullopt);
// Sets an event's cover page status (function 17h, CL = status, default 0). Returns AX.
LONG FAXSETCVRSTAT(LONG handle, std::optional<BYTE> coverStatus = std::nullopt);

// ---------------------------------------------------------------------------------------------
// CAS error codes, as a manager returns them in AX: the negated class << 8 | subcode.

enum class CasError : SHORT {
  BadScanLineCount = -0x0002,
  PageSentWithErrors = -0x0003,
  ReceivedDataLost = -0x0004,
  LogoFileInvalid = -0x0005,
  NsfNameMismatch = -0x0006,
  NsfSizeMismatch = -0x0007,
  InvalidFunction = -0x0101,
  AccessDenied = -0x0105,
  InvalidHandle = -0x0106,
  MultiplexFailed = -0x0200,
  UnknownCommand = -0x0201,
  BadEventHandle = -0x0202,
  FindNextWithoutFirst = -0x0203,
  NoMoreEvents = -0x0204,
  InvalidQueue = -0x0207,
  BadControlFile = -0x0208,
  BoardBusy = -0x0209,
  InvalidParameter = -0x020A,
  CannotUninstall = -0x020B,
  FileExists = -0x020C,
  UnknownTaskType = -0x0280,
  BadPhoneNumber = -0x0281,
  BadPcxHeader = -0x0282,
  UnexpectedEndOfFile = -0x0283,
  UnexpectedDisconnect = -0x0284,
  TooManyDialRetries = -0x0285,
  NoFileToSend = -0x0286,
  BoardTimeout = -0x0287,
  TooManyPagesReceived = -0x0288,
  ManualConnectTooOld = -0x0289,
  HardwareCommandError = -0x028A,
  BadNsfHeader = -0x028B,
  FileNotFound = -0x0302,
  PathNotFound = -0x0303,
  RemoteNotGroup3 = -0x0401,
  RemoteNoCapabilities = -0x0402,
  RemoteIncompatible = -0x0403,
  RemoteNoFileTransfer = -0x0404,
  RetrainLimit = -0x0405,
  LineNoise = -0x0406,
  RemoteHungUpAfterData = -0x0407,
  NoAnswerAfterData = -0x0408,
  RemoteCapabilitiesIncompatible = -0x0409,
  NoDialTone = -0x040A,
  InvalidReplyAfterData = -0x040B,
  LineDead = -0x040D,
  NoSecondaryDialTone = -0x040E,
  InvalidCommandAfterReceive = -0x0411,
  IncompatibleHardware = -0x0415,
  ReceiveOverrun = -0x045C,
  RemoteStoppedSending = -0x045D,
  RemoteJammed = -0x045E,
  RemoteTooSlow = -0x045F,
  CannotGetThrough = -0x0463,
  CancelledByUser = -0x0464,
};

// The meaning of a negative manager result in words ("no more events"), or of an error class for
// codes the table does not name ("DOS error 5, data was sent"). Non-negative values read as
// "no error". The text lives as long as the program.
std::string_view DescribeCasError(LONG code);

}  // namespace casfax

#endif  // CASFAX_CASFAX_H_
