// The update run on the worker thread.
//
// UpdateWorker either swaps a staged installation into place (a replace
// request, replace_request.h) or runs DoUpdate (a normal or staged update), then writes the final
// text of update.status and asks the progress window to quit. It reads the
// state of updater/state.h, which the entry filled before starting the thread,
// and sets gUpdateSucceeded (the one place that does) from the run's result.
#ifndef VLM_UPDATER_UPDATE_WORKER_H_
#define VLM_UPDATER_UPDATE_WORKER_H_

// Thread body: no argument, no result.
void UpdateWorker();

class UpdateRecord;

// Repairs the installation through `record` (the run's recovery record, in
// its collecting phase) when an interrupted run left one, opens
// <patch dir>/update.upq, copies the installation into the working directory
// in a staged update, applies the manifest (recording its changes in
// `record` in a normal update) and removes the scratch directory. 0 or the
// first failure's code.
[[nodiscard]] int DoUpdate(UpdateRecord* record);

#endif  // VLM_UPDATER_UPDATE_WORKER_H_
