/*
 * Hands out run_encoder_thread as the default EncoderThreadFn, linking the capture layer to the
 * encoder.
 */
#include "audio-capture/capture/capture_session.h"
#include "audio-capture/encoding/encoder_thread.h"

namespace ravlin::capture {

EncoderThreadFn default_encoder_thread() { return run_encoder_thread; }

}  // namespace ravlin::capture
