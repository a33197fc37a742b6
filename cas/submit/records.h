// The submission records' initial state, shared by the task calls that start a new task.
#ifndef CASFAX_CAS_SUBMIT_RECORDS_H_
#define CASFAX_CAS_SUBMIT_RECORDS_H_

#include "casfax.h"

namespace casfax::submit {

// G_ECF as it is at load: every byte zero, the cover text blank.
ControlRecord InitialControlRecord();

}  // namespace casfax::submit

#endif  // CASFAX_CAS_SUBMIT_RECORDS_H_
