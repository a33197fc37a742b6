// A fax over two T.38 endpoints for the tests: a document of dense text pages, the T.30 set-up of
// a sending and a receiving end, and the loop that ticks both until the call is over.
#ifndef CASFAX_TESTS_SUPPORT_T38_FAX_H_
#define CASFAX_TESTS_SUPPORT_T38_FAX_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "casfax_fax.h"
#include "lines/sip/t38_endpoint.h"
#include "support/fax_pages.h"

namespace casfax::testing {

// Writes a TIFF-F of `pages` fine pages of text, each page full and different.
void WriteTextFax(const std::string& path, int pages);

// What one end of the call came to.
struct T38FaxEnd {
  bool finished = false;
  int completion = -1;  // T.30 completion code once finished
  int pages = 0;        // pages sent (calling end) or kept (answering end)
};

// Sets up a T.38 terminal's T.30 engine to send `file` (calling end) or to receive into it.
void SetUpFaxEnd(t30_state_t* t30, bool sending, const std::string& file, bool ecm, T38FaxEnd& end);

// Ticks both endpoints, and `between` after each round (a relay's turn, the SIP stacks' turn),
// until both ends are finished or `max_ticks` rounds have passed (a stalled call); true when
// both finished.
bool RunT38Fax(line::sip::T38Endpoint& a, const T38FaxEnd& a_end, line::sip::T38Endpoint& b,
               const T38FaxEnd& b_end, int max_ticks, const std::function<void()>& between = {});

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_T38_FAX_H_
