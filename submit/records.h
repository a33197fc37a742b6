// The submission records' initial state, shared by the task calls that start a new task.
#ifndef CASFAX_SUBMIT_RECORDS_H_
#define CASFAX_SUBMIT_RECORDS_H_

namespace casfax::submit {

// Returns G_ECF to its state at load: every byte zero, the cover text blank.
void ResetControlRecord();

}  // namespace casfax::submit

#endif  // CASFAX_SUBMIT_RECORDS_H_
