// ZelGmmVoiceClassifier: the probability of voice of each 10 ms subframe
// from its three voice features (log pitch gain, spectral peak in Hz,
// pitch frequency in Hz).
//
// A voice model and a noise model, each a 12-gaussian mixture over the
// features, give a posterior under an adaptive prior; the posterior is
// combined with the energy detector's opinion passed in. The prior is the
// mean of the last 500 combined values (5 s), from which short voiced
// bursts between low values are removed.
//
// Usage: c = ZelGmmVoiceClassifier_Create(16000); per block
// ZelGmmVoiceClassifier_Classify(c, gains, pitches, peaks, 3, combined);
// ZelGmmVoiceClassifier_Free(c).
//
// Threads: none inside; one owner thread.
// Ownership: Create allocates, Free releases (null accepted). The models'
// tables are constants, not owned.
// Errors: Classify answers -1 when the history refuses an operation (the
// remaining subframes are then left as they were), else 0.
#ifndef SRC_VAD_ZEL_GMM_VOICE_CLASSIFIER_H_
#define SRC_VAD_ZEL_GMM_VOICE_CLASSIFIER_H_

#include <stdint.h>

// A gaussian mixture with its normalisation folded into the log weights.
struct ZelGmmModel {
  int32_t dimension;
  int32_t mixture_count;
  const double* log_weights;          // [mixture_count]
  const double* means;                // [mixture_count][dimension]
  const double* inverse_covariances;  // [mixture_count][dimension][dimension]
};

// The mixture likelihood of |x|; -1 when the dimension exceeds 10.
double ZelGmm_Evaluate(const double* x, const ZelGmmModel* model);

// A ring of the last |size| values with a running sum. Age 0 is the newest.
struct ZelPosteriorHistory {
  double* values;
  int32_t full;      // the ring has wrapped at least once
  int32_t position;  // next write position
  int32_t size;
  double sum;
};

// Null when |size| is not positive or memory runs out.
ZelPosteriorHistory* ZelPosteriorHistory_Create(int32_t size);
void ZelPosteriorHistory_Free(ZelPosteriorHistory* ring);
void ZelPosteriorHistory_Reset(ZelPosteriorHistory* ring);
void ZelPosteriorHistory_Insert(ZelPosteriorHistory* ring, double value);
double ZelPosteriorHistory_Mean(const ZelPosteriorHistory* ring);
// When the newest value is below |threshold|, zeroes it and every value
// newer than the oldest value below |threshold| among ages 1 to width + 1.
// Does nothing before the ring holds width + 2 values. -1 for an invalid
// ring or age, else 0.
int32_t ZelPosteriorHistory_ClearTransient(ZelPosteriorHistory* ring,
                                           int32_t width,
                                           double threshold);

struct ZelGmmVoiceClassifier {
  ZelGmmModel noise_model;
  ZelGmmModel voice_model;
  double prior;  // of voice; 0.3 at create and reset
  ZelPosteriorHistory* history;
};

// |sample_rate| is not used.
ZelGmmVoiceClassifier* ZelGmmVoiceClassifier_Create(int32_t sample_rate);
void ZelGmmVoiceClassifier_Free(ZelGmmVoiceClassifier* classifier);
void ZelGmmVoiceClassifier_Reset(ZelGmmVoiceClassifier* classifier);
// |combined| holds the energy detector's value per subframe on entry and
// the combined probability on return; |count| entries of each array.
int32_t ZelGmmVoiceClassifier_Classify(ZelGmmVoiceClassifier* classifier,
                                       const double* log_pitch_gains,
                                       const double* pitch_frequencies,
                                       const double* spectral_peaks,
                                       int32_t count,
                                       double* combined);

#endif  // SRC_VAD_ZEL_GMM_VOICE_CLASSIFIER_H_
