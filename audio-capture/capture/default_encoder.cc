#include "audio-capture/capture/capture_session.h"

namespace ravlin::capture {

// The encoding thread is not linked in yet: without it the queue is closed and every chunk is
// reported lost rather than silently discarded.
EncoderThreadFn default_encoder_thread() { return {}; }

}  // namespace ravlin::capture
