// VlmStackWalk over the system unwinder.
#include <unwind.h>

#include "vlm/stack_walk.h"

namespace {

// Shared by VlmStackWalk and OnFrame for one walk: skip counts down the frames still to drop,
// frames counts those handed to callback, and a max_frames of 0 means no limit.
struct UnwindState {
  VlmWalkStackCallback callback;
  uint32_t skip;
  uint32_t max_frames;
  uint32_t frames;
  void* closure;
};

// Called by the unwinder once per frame, innermost first. Skipped frames return without a call;
// the others get 1-based indices, so with skip at 2 the third unwinder frame is reported as frame
// 1.
_Unwind_Reason_Code OnFrame(struct _Unwind_Context* context, void* arg) {
  UnwindState* state = static_cast<UnwindState*>(arg);
  void* pc = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  ++state->frames;
  state->callback(state->frames, pc, nullptr, state->closure);
  if (state->max_frames != 0 && state->frames == state->max_frames) {
    return _URC_END_OF_STACK;  // any non-zero code stops the walk
  }
  return _URC_NO_REASON;
}

}  // namespace

// noinline keeps this function's own frame on the stack for the added skip to drop. The result is
// true only if at least one frame reached the callback.
extern "C" __attribute__((noinline)) bool VlmStackWalk(VlmWalkStackCallback callback,
                                                       uint32_t skip_frames, uint32_t max_frames,
                                                       void* closure, uintptr_t /*thread*/,
                                                       void* /*platform_data*/) {
  // The unwinder's first frame is this function's own.
  UnwindState state = {callback, skip_frames + 1, max_frames, 0, closure};
  _Unwind_Backtrace(OnFrame, &state);
  return state.frames > 0;
}
