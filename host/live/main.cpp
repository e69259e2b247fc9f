// velda: the player, live in a terminal on Linux.
//
//   velda MODULE
//
// Plays the module through the default audio device (SDL2) at the device's
// preferred rate, the chip's 49716 Hz output resampled with libsoxr. The
// virtual PC's timer is clocked by the chip's samples, so the sound is the
// same, sample for sample, as an offline render at that rate. The status line
// "Playing NAME - line: L/63 - ord: O/N - vol: V " is rewritten in place and
// shows the position being heard. Keys: "+" and "-" change the volume (0..64),
// the left and right arrows move one order position back or forward, Esc
// stops. Ctrl-C, SIGTERM and SIGHUP stop the same way as Esc and end with the
// exit status 128 + the signal's number. Errors print the banner line and a
// message, and end with exit status 1; so does a failure of the audio device
// during play, after the same shutdown as Esc.
//
// When standard output is not a terminal, nothing moves the cursor and the
// status line is written once, not redrawn. When standard input is not a
// terminal, no keys are read: the module plays until a signal ends it.
//
// SDL's own environment applies: SDL_AUDIODRIVER=disk with
// SDL_DISKAUDIOFILE=FILE writes the raw 32-bit float mono stream to FILE in
// real time instead of playing it (48000 Hz unless the driver says
// otherwise), which is how the tests run without a sound card.
#include <unistd.h>

#include <string>

#include "frontend/system.h"
#include "host/live/audio_device.h"
#include "host/live/live_renderer.h"
#include "host/live/live_system.h"
#include "host/live/terminal.h"

int main(int argc, char** argv) {
  velda::live::signals_install();
  velda::live::LiveRenderer renderer;
  velda::live::AudioDevice audio;
  int status = 0;
  std::string failure;
  {
    velda::live::LiveSystem system(renderer, audio);
    status = velda::velda_main(system, renderer.player(), argc, argv);
    failure = system.audio_failure();
  }
  audio.close();
  if (!failure.empty() && velda::live::signal_caught() == 0) {
    std::string text = "\nerror: " + failure + "\n";
    ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
  }
  return status;
}
