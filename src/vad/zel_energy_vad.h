// ZelEnergyVad: a fixed-point voice-activity detector deciding speech or no
// speech for one frame of 10, 20 or 30 ms of 16 kHz audio.
//
// The frame is halved to 8 kHz and split by all-pass half-band stages into
// six bands (80-250, 250-500, 500-1000, 1000-2000, 2000-3000 and
// 3000-4000 Hz). Each band's log energy (Q4) is tested against a two-gaussian
// noise model and a two-gaussian speech model; the models adapt on every
// frame with enough energy. The mode (0 to 3) chooses the thresholds and the
// hangover: higher modes say speech less readily.
//
// Usage: vad = ZelEnergyVad_Create(mode); per frame
// speech = ZelEnergyVad_Process(vad, samples, 16000, 480); free(vad).
//
// Threads: none inside; a detector belongs to one owner thread.
// Ownership: ZelEnergyVad_Create allocates with calloc; the owner releases
// it with free().
// Errors: Process answers -1 for a length that is not 10, 20 or 30 ms of the
// given rate, or that exceeds 480 samples (the samples are taken as 16 kHz,
// and a frame holds at most 30 ms of that), and changes nothing then. A
// mode outside 0 to 3 leaves all thresholds and hangovers at zero.
//
// Departure from the documented behaviour:
// - Long and empty frames. Described: -1 only for a length that is none of
//   10, 20 and 30 ms of the given rate; the samples are always taken as
//   16 kHz. Here a length above 480 samples, or of 0 (a rate below 100),
//   also answers -1. Why: 20 or 30 ms at 32 or 48 kHz decimate to 320 to
//   720 samples, past the band signals of at most 240 decimated samples.
#ifndef SRC_VAD_ZEL_ENERGY_VAD_H_
#define SRC_VAD_ZEL_ENERGY_VAD_H_

#include <stdint.h>

// Read it only through the functions below; the layout is shown for
// debugging and tests. Means and deviations are Q7, gaussian index
// band + 6 x gaussian.
struct ZelEnergyVad {
  int32_t sample_rate;  // 16000; informational
  int32_t band_count;
  int32_t gaussian_count;
  int32_t decision;  // last decision including hangover (2 + remaining)
  int32_t downsample_state[2];
  int16_t noise_means[12];
  int16_t speech_means[12];
  int16_t noise_stds[12];
  int16_t speech_stds[12];
  int32_t frame_counter;  // frames that updated the models
  int16_t overhang;
  int16_t speech_run;
  int16_t minimum_age[6][16];
  int16_t minimum_values[6][16];  // ascending; 10000 when empty
  int16_t mean_value[6];          // smoothed noise floor per band, Q4
  int16_t split_upper_state[5];
  int16_t split_lower_state[5];
  int16_t highpass_state[4];  // x(n-1), x(n-2), y(n-1), y(n-2)
  // Per frame length (10, 20, 30 ms).
  int16_t overhang_max_1[3];
  int16_t overhang_max_2[3];
  int16_t individual_threshold[3];
  int16_t total_threshold[3];
};

// Null when memory runs out.
ZelEnergyVad* ZelEnergyVad_Create(int32_t mode);
// Models, minima and filter states back to their start; the mode stays.
// Null accepted.
void ZelEnergyVad_Reset(ZelEnergyVad* vad);
// 1 for speech (hangover included), 0 for none, -1 for a length other than
// sample_rate / 100, / 50 or x 30 / 1000. The samples are always taken as
// 16 kHz, so at most 480 of them.
int32_t ZelEnergyVad_Process(ZelEnergyVad* vad,
                             const int16_t* samples,
                             int32_t sample_rate,
                             int32_t length);
// One band's log energy in Q4 (about 10 log10 of the energy) plus |offset|
// into |log_energy|; adds to |total_energy| while that is at most 10.
void ZelEnergyVad_LogEnergy(const int16_t* samples,
                            int32_t count,
                            int16_t offset,
                            int32_t* total_energy,
                            int16_t* log_energy);

#endif  // SRC_VAD_ZEL_ENERGY_VAD_H_
