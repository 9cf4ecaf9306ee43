/* A stand-in for libmp3lame with the same twelve entry points, plus controls for tests.
   FAKE_NO_FLOAT leaves out lame_encode_buffer_ieee_float; FAKE_NULL_VERSION makes
   get_lame_version return NULL. */

#include <stddef.h>

static int handle_storage;
/* -1 matches no step, so every setter and lame_init_params succeed until fake_lame_reset picks
   one. */
static int fail_step = -1;   /* which setter fails: 0 in rate .. 5 quality, 6 init_params */
static int encode_result = 0;
static int closes = 0;
static int last_frames = -1;
static const float* last_left = NULL;
static const float* last_right = NULL;
/* One call counter per step index, so a test can tell that a setter was never reached. */
static int set_calls[7];

/* Sets which step fails and what every encode call returns, and clears the counters and recorded
   arguments left by the previous test. */
void fake_lame_reset(int fail_at, int result) {
  fail_step = fail_at;
  encode_result = result;
  closes = 0;
  last_frames = -1;
  last_left = last_right = NULL;
  for (int i = 0; i < 7; ++i) set_calls[i] = 0;
}
int fake_lame_closes(void) { return closes; }
int fake_lame_last_frames(void) { return last_frames; }
const float* fake_lame_last_left(void) { return last_left; }
const float* fake_lame_last_right(void) { return last_right; }
int fake_lame_set_calls(int step) { return set_calls[step]; }

const char* get_lame_version(void) {
#ifdef FAKE_NULL_VERSION
  return NULL;
#else
  return "fake \xff" "1";
#endif
}
/* Every handle is the address of the same static int; close only counts calls. */
void* lame_init(void) { return &handle_storage; }
int lame_close(void* h) { (void)h; ++closes; return 0; }
/* Counts the call, then returns -1 only for the chosen step, e.g. fake_lame_reset(3, 0) makes
   lame_set_brate fail. */
static int step(int i) { ++set_calls[i]; return fail_step == i ? -1 : 0; }
int lame_set_in_samplerate(void* h, int v) { (void)h; (void)v; return step(0); }
int lame_set_num_channels(void* h, int v) { (void)h; (void)v; return step(1); }
int lame_set_out_samplerate(void* h, int v) { (void)h; (void)v; return step(2); }
int lame_set_brate(void* h, int v) { (void)h; (void)v; return step(3); }
int lame_set_mode(void* h, int v) { (void)h; (void)v; return step(4); }
int lame_set_quality(void* h, int v) { (void)h; (void)v; return step(5); }
int lame_init_params(void* h) { (void)h; return step(6); }

/* Records its arguments; a positive result writes that many bytes 0xA0, 0xA1, ... capped at size,
   e.g. 5 gives A0..A4, and zero or negative writes nothing before being returned as is. */
static int encode(const float* l, const float* r, int frames, unsigned char* out, int size) {
  last_left = l;
  last_right = r;
  last_frames = frames;
  if (encode_result > 0) {
    for (int i = 0; i < encode_result && i < size; ++i) out[i] = (unsigned char)(0xA0 + i);
  }
  return encode_result;
}
int lame_encode_buffer_interleaved_ieee_float(void* h, const float* pcm, int frames, unsigned char* out, int size) {
  (void)h;
  /* The interleaved entry records a NULL right channel, so a test can tell which entry point ran. */
  return encode(pcm, NULL, frames, out, size);
}
#ifndef FAKE_NO_FLOAT
int lame_encode_buffer_ieee_float(void* h, const float* l, const float* r, int frames, unsigned char* out, int size) {
  (void)h;
  return encode(l, r, frames, out, size);
}
#endif
