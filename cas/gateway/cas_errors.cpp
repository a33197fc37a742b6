// The CAS error table in words, for hosts that show a manager's refusal to a person.
#include <array>
#include <cstddef>
#include <string_view>

#include "casfax.h"

namespace casfax {
namespace {

// Turns a signed CAS status code into a short English phrase. A lookup first tries a table of
// exact codes, then falls back to a phrase for the error class in the high byte of the negated
// code, and gives a fixed phrase when neither applies. Both tables are compile-time constants and
// the lookup changes no state, so calls may come in any order. The views returned point at string
// literals, so they stay valid for the life of the program and the caller frees nothing.
struct Entry {
  CasError code;
  std::string_view text;
};

// The lookup scans from the top and stops at the first equal code, so order matters only if a code
// were listed twice. An entry here takes precedence over the phrase of its class, and a code left
// out still gets that class phrase.
constexpr Entry kErrors[] = {
    {CasError::BadScanLineCount, "bad scan-line count"},
    {CasError::PageSentWithErrors, "page sent with errors, could not retransmit"},
    {CasError::ReceivedDataLost, "received data lost"},
    {CasError::LogoFileInvalid, "logo file missing or invalid"},
    {CasError::NsfNameMismatch, "file name does not match the NSF header"},
    {CasError::NsfSizeMismatch, "file size does not match the NSF header"},
    {CasError::InvalidFunction, "invalid function"},
    {CasError::AccessDenied, "access denied"},
    {CasError::InvalidHandle, "invalid handle"},
    {CasError::MultiplexFailed, "multiplex handler failed"},
    {CasError::UnknownCommand, "unknown command"},
    {CasError::BadEventHandle, "bad event handle"},
    {CasError::FindNextWithoutFirst, "find next without find first"},
    {CasError::NoMoreEvents, "no more events"},
    {CasError::InvalidQueue, "invalid queue type"},
    {CasError::BadControlFile, "bad control file"},
    {CasError::BoardBusy, "communication board busy"},
    {CasError::InvalidParameter, "invalid command parameter"},
    {CasError::CannotUninstall, "cannot uninstall resident code"},
    {CasError::FileExists, "file exists"},
    {CasError::UnknownTaskType, "unknown task type"},
    {CasError::BadPhoneNumber, "bad phone number"},
    {CasError::BadPcxHeader, "bad PCX file header"},
    {CasError::UnexpectedEndOfFile, "unexpected end of file"},
    {CasError::UnexpectedDisconnect, "unexpected disconnect"},
    {CasError::TooManyDialRetries, "too many dialling retries"},
    {CasError::NoFileToSend, "no file specified for send"},
    {CasError::BoardTimeout, "communication board timeout"},
    {CasError::TooManyPagesReceived, "too many pages received"},
    {CasError::ManualConnectTooOld, "manual connect started too long ago"},
    {CasError::HardwareCommandError, "hardware command set error"},
    {CasError::BadNsfHeader, "bad NSF header file"},
    {CasError::FileNotFound, "file not found"},
    {CasError::PathNotFound, "path not found"},
    {CasError::RemoteNotGroup3, "remote is not Group 3 compatible"},
    {CasError::RemoteNoCapabilities, "remote sent no capabilities"},
    {CasError::RemoteIncompatible, "remote fax machine incompatible"},
    {CasError::RemoteNoFileTransfer, "remote cannot do file transfers"},
    {CasError::RetrainLimit, "retrain or resend limit exceeded"},
    {CasError::LineNoise, "line noise, or no agreement on bit rate"},
    {CasError::RemoteHungUpAfterData, "remote hung up after receiving data"},
    {CasError::NoAnswerAfterData, "no answer from remote after data was sent"},
    {CasError::RemoteCapabilitiesIncompatible, "remote capabilities incompatible"},
    {CasError::NoDialTone, "no dial tone"},
    {CasError::InvalidReplyAfterData, "invalid reply from remote after data was sent"},
    {CasError::LineDead, "line dead or remote disconnected"},
    {CasError::NoSecondaryDialTone, "timed out waiting for a secondary dial tone"},
    {CasError::InvalidCommandAfterReceive, "invalid command from remote after data was received"},
    {CasError::IncompatibleHardware, "tried to receive from incompatible hardware"},
    {CasError::ReceiveOverrun, "received data overran the input buffer"},
    {CasError::RemoteStoppedSending, "remote stopped sending unexpectedly"},
    {CasError::RemoteJammed, "remote fax jammed, nothing sent"},
    {CasError::RemoteTooSlow, "remote too slow sending a scan line"},
    {CasError::CannotGetThrough, "cannot get through to the remote"},
    {CasError::CancelledByUser, "event cancelled by the user"},
};

// Words for the codes the table does not name, by error class (the code's high byte).
constexpr std::array<std::string_view, 7> kClasses = {
    "fax warning",
    "DOS warning, data was sent",
    "fatal error, nothing was sent",
    "fatal DOS error",
    "fax protocol error",
    "application-specific error",
    "manager-specific error",
};

}  // namespace

// Zero and positive values count as success and never reach the tables, so an entry can be found
// only if its code is negative as a LONG.
std::string_view DescribeCasError(LONG code) {
  if (code >= 0) return "no error";
  for (const Entry& entry : kErrors) {
    if (static_cast<LONG>(entry.code) == code) return entry.text;
  }
  // The class is taken from the positive value, because shifting the negative one would round the
  // wrong way: 517 >> 8 is 2, while -517 >> 8 is -3.
  const LONG error = -code;
  const auto error_class = static_cast<std::size_t>(error >> 8);
  // The class must be checked before it is used as an index, as the array access does no check of
  // its own. With seven classes, -1791 still falls in class 6, while -1792 gives 7 and is unknown.
  if (error > 0xFFFF || error_class >= kClasses.size()) return "unknown error";
  // The low byte plays no part here, so codes from -512 to -767 that the table does not name all
  // read "fatal error, nothing was sent".
  return kClasses[error_class];
}

}  // namespace casfax
