// The replace request: swaps the staged copy "<install>/updated" into the
// installation's place, so that there is an installation at its path at
// every moment, also after a power loss.
//
// The staged copy is marked (kSwapMarkerName, flushed), moved out beside the
// installation as "<install>.bak", and the two are exchanged in one step
// (rename_exchange). Where the file system cannot exchange, the copy goes
// back and the two classic renames run with the parent flushed between them
// (installation -> "<install>.bak", "<install>.bak/updated" ->
// installation). The old tree, now "<install>.bak", gives its
// updates/last-update.log to the new one and is removed. A run started again
// after any of these steps finds out from the marker and the names where the
// last one stopped; docs/updater-lock.md lists the states.
//
// Runs on the worker thread with the installation's lock held (entry.cc).
#ifndef VLM_UPDATER_REPLACE_REQUEST_H_
#define VLM_UPDATER_REPLACE_REQUEST_H_

// Written at the top of the staged copy before the swap. At the top of the
// installation, with no staged copy in it, it says that the swap is done.
inline constexpr const char* kSwapMarkerName = ".vlm-swapped-in";

// 0 when the staged copy is (or was already) in place; else the code of the
// step that failed, with the installation where it was.
[[nodiscard]] int DoReplaceRequest();

// Called once the success of a replace request is written down: removes the
// marker from the installation, unless the old tree is still beside it (a
// later run then finishes its removal).
void ReleaseSwapMarker();

#endif  // VLM_UPDATER_REPLACE_REQUEST_H_
