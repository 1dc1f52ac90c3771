// Repeats that a stalled driver must not answer again. A terminal whose
// reply is late repeats its request; when the driver was merely slow (a
// stopped process, a paused machine), the original and its repeats all wait
// in the input, and answering each of them sends replies the terminal takes
// for the answers to its next requests. A repeat that had already arrived
// when the reply to the request went out is answered by that reply and is
// dropped; one that arrives later is answered again (the reply may have
// been lost).
#pragma once

namespace zarn::session {

// A reply is about to be written for terminal n's request (its text without
// the terminal digit): remember it with how far the input has arrived. Taken
// before the write, never after: a terminal quick to read the reply may have
// sent its next repeat by the time the write returns, and that one must be
// answered.
void NoteReplySent(int n, const char* request);
// The reply noted last for terminal n has been written. When the write came
// long after the note (the driver was stopped in between), everything that
// arrived meanwhile was sent before the terminal could have had the reply:
// the input up to now counts as arrived before it.
void NoteReplyWritten(int n);
// True, logged at verbosity 3, when terminal n's message just received is
// the request answered last and had arrived before that reply went out.
// The notes live in the terminal's record (terminal_state.h).
bool IsStaleRepeat(int n, const char* request);

}  // namespace zarn::session
