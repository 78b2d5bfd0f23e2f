/*
 * Turns three pitch and spectrum features per subframe into a voice probability. The features are
 * scored under a voice mixture and a noise mixture, simple threshold rules may override one of the
 * two scores, and Bayes' rule with the current prior gives a posterior that is fused with the
 * caller's own value. The result goes into a ring whose mean becomes the prior of the next
 * subframe, so prior and ring carry over between calls and subframes must arrive in time order.
 */
#include "src/vad/zel_gmm_voice_classifier.h"

#include <math.h>
#include <stdlib.h>

namespace {

constexpr int32_t kDimension = 3;
constexpr int32_t kMixtures = 12;
// Bounds the stack array of differences in ZelGmm_Evaluate, so raising a model's dimension past it
// needs this raised too.
constexpr int32_t kMaxDimension = 10;
constexpr int32_t kHistorySize = 500;  // 5 s of 10 ms subframes
// Weighs only the first subframe after create or reset; from then on the prior is the clamped mean
// of the ring.
constexpr double kInitialPrior = 0.3;
// A voiced run of up to this many subframes between two values below the
// threshold does not count toward the prior.
constexpr int32_t kTransientWidth = 7;
// The comparison is strict: a value of exactly 0.2 counts as voiced.
constexpr double kTransientThreshold = 0.2;

// Features: x0 log pitch gain, x1 spectral peak (Hz), x2 pitch (Hz).
constexpr double kNoiseLogWeights[kMixtures] = {
    -10.9422832086193, -11.0847897513425, -13.6767587732187, -17.9789356118641,
    -14.2830169160894, -15.6500228061379, -18.3124990950113, -16.9979436177477,
    -11.2329424387828, -14.1311785780639, -14.7171861448585, -13.5963362781839,
};
// Row k here, entry k of the log weights and matrix k of the inverse covariances describe one
// gaussian, so the tables must keep the same mixture order. Columns follow the order x0, x1, x2.
constexpr double kNoiseMeans[kMixtures][kDimension] = {
    {-2.01386094766163, 169.702162045397, 74.1715804872181},
    {-1.9468459177729, 142.398396732668, 164.186321157831},
    {-2.29319297562437, 386.415425589868, 213.452215267125},
    {-3.25487177070268, 1086.68712553616, 233.119949467419},
    {-2.13159632447467, 4838.21702557717, 68.678616667374},
    {-2.26171410780526, 4794.20193982422, 153.22251328645},
    {-3.32166740703185, 4351.61135834358, 133.206448431316},
    {-2.19290322814343, 3983.25506609408, 213.249167359934},
    {-2.02898459255404, 7370.39893155007, 112.518527491926},
    {-2.261502363995, 1548.96745196145, 149.717357868579},
    {-2.0041766830179, 3824.34760310304, 107.438913004312},
    {-2.30193040814533, 1439.53696546439, 70.4085275122649},
};
constexpr double kNoiseInverseCovariances[kMixtures][kDimension][kDimension] = {
    {{7.36219567592941, 0.00483060785179861, 0.012333515149761},
     {0.00483060785179861, 0.000165289507047817, -0.000241490588169997},
     {0.012333515149761, -0.000241490588169997, 0.00659472060689382}},
    {{8.7026523930914, -0.000530636201431086, 0.00544014966585347},
     {-0.000530636201431086, 0.000311095453521008, -0.000186287206836035},
     {0.00544014966585347, -0.000186287206836035, 0.000629493388790744}},
    {{4.53467851955055, -0.00392977536695197, -0.00246521420693317},
     {-0.00392977536695197, 4.9465075263275e-05, -1.08587438501826e-05},
     {-0.00246521420693317, -1.08587438501826e-05, 9.28793975422261e-05}},
    {{0.926817997114275, -0.000403976069276753, -0.00356441427392165},
     {-0.000403976069276753, 2.5197625163143e-06, 1.46914206734572e-07},
     {-0.00356441427392165, 1.46914206734572e-07, 8.19914567685373e-05}},
    {{7.61715986787441, -0.000154889041216888, 0.0241756280071656},
     {-0.000154889041216888, 3.50282550461672e-07, -6.2725119697249e-06},
     {0.0241756280071656, -6.2725119697249e-06, 0.0145061847649872}},
    {{8.31193642663158, -0.000384070508164323, -0.0309750630821876},
     {-0.000384070508164323, 3.80433432277336e-07, -1.14321142836636e-06},
     {-0.0309750630821876, -1.14321142836636e-06, 0.000835091486289997}},
    {{0.967283151270894, 5.82465812445039e-05, -0.00318350798617053},
     {5.82465812445039e-05, 2.23762672000318e-07, -7.74196587408623e-07},
     {-0.00318350798617053, -7.74196587408623e-07, 0.000385120938338325}},
    {{8.28066236985388, 5.87634508319763e-05, 0.00699303090891743},
     {5.87634508319763e-05, 2.93746018618058e-07, 3.40843332882272e-07},
     {0.00699303090891743, 3.40843332882272e-07, 0.000199379171190344}},
    {{6.07488998675646, -0.0111494526618473, 0.00510013111123381},
     {-0.0111494526618473, 0.000699238879921751, 5.3671855037087e-05},
     {0.00510013111123381, 5.3671855037087e-05, 0.000526909853276753}},
    {{6.90492021419175, 0.000420639355257863, -0.00238612752336481},
     {0.000420639355257863, 3.31246767338153e-06, -2.42052288150859e-08},
     {-0.00238612752336481, -2.42052288150859e-08, 0.000446608368363412}},
    {{13.1069150869715, -0.00017371858386567, -0.0197591814508578},
     {-0.00017371858386567, 2.80451716300124e-07, 9.96570755379865e-07},
     {-0.0197591814508578, 9.96570755379865e-07, 0.00241361900868847}},
    {{4.69566344239814, -0.00026107756756369, 0.00526359000761433},
     {-0.00026107756756369, 1.82420859823767e-06, -7.83645887541601e-07},
     {0.00526359000761433, -7.83645887541601e-07, 0.0133586288288802}},
};
constexpr double kVoiceLogWeights[kMixtures] = {
    -13.9789694361035, -11.9527720202104, -13.2396317929055, -10.9436815209238,
    -11.3440027478149, -11.2200721834504, -10.2537324043693, -16.0789861938302,
    -10.3394494048344, -18.3207938586818, -13.1186044948288, -9.52479998673554,
};
constexpr double kVoiceMeans[kMixtures][kDimension] = {
    {-2.15020241646536, 497.079062999877, 477.078119504505},
    {-0.89209768002919, 592.064964199921, 181.045145941059},
    {-1.29435784144398, 498.450293410611, 171.991263804064},
    {-1.03925228397884, 499.511274321571, 105.838336539105},
    {-1.29229047206129, 415.026762566707, 112.861119017125},
    {-0.78874811459981, 448.739336688113, 189.784216956337},
    {-0.877777402332642, 486.620285054533, 113.477708016491},
    {-2.06465957063057, 633.385049870607, 232.758546796149},
    {-0.698893789231685, 593.622051503385, 192.536982473203},
    {-2.55901217508894, 1559.14919756205, 139.76998083557},
    {-1.92070024165837, 487.983940444185, 102.745468128289},
    {-0.729187507662854, 522.717685022855, 116.377942283991},
};
constexpr double kVoiceInverseCovariances[kMixtures][kDimension][kDimension] = {
    {{1.83673825579513, -0.000809791637570095, 0.00460106414365986},
     {-0.000809791637570095, 0.000889351738394608, -0.000980188953277734},
     {0.00460106414365986, -0.000980188953277734, 0.00138706060206582}},
    {{67.6228912850703, -0.019889312011966, -0.00353548357253551},
     {-0.019889312011966, 3.9621685850053e-05, -4.08492938394097e-05},
     {-0.00353548357253551, -4.08492938394097e-05, 0.000931864352856416}},
    {{9.98612435944558, -0.00527880954316893, -0.00630342541619017},
     {-0.00527880954316893, 4.54359480225226e-05, 6.30804591626044e-05},
     {-0.00630342541619017, 6.30804591626044e-05, 0.000536466441382942}},
    {{33.9917474216349, -0.00156213579433191, -0.0401459014990225},
     {-0.00156213579433191, 6.40415424897724e-05, 6.20076342427833e-05},
     {-0.0401459014990225, 6.20076342427833e-05, 0.00351199070103063}},
    {{13.4545062271428, -0.00794513610147144, -0.0534401019341728},
     {-0.00794513610147144, 0.000116511820098649, 4.66063702069293e-05},
     {-0.0534401019341728, 4.66063702069293e-05, 0.00272354323774163}},
    {{108.557844314806, -0.0154885805673668, -0.0188029692674851},
     {-0.0154885805673668, 0.000116404042786406, 6.45579292702802e-06},
     {-0.0188029692674851, 6.45579292702802e-06, 0.000432330478391416}},
    {{82.294006654145, -0.0115903110231303, -0.0492166764865343},
     {-0.0115903110231303, 7.42510742165261e-05, 3.7300731419129e-06},
     {-0.0492166764865343, 3.7300731419129e-06, 0.00364005221593244}},
    {{2.3113360568566, -0.000783261568950254, 0.000745744012346313},
     {-0.000783261568950254, 1.29460648214142e-05, -2.2277445509373e-06},
     {0.000745744012346313, -2.2277445509373e-06, 0.00010511729409301}},
    {{378.767849189611, 0.00157759761011568, -0.0208551217988774},
     {0.00157759761011568, 4.76066236886865e-05, -2.33977412299324e-05},
     {-0.0208551217988774, -2.33977412299324e-05, 0.000524261005371196}},
    {{0.698580096506135, -0.000513850255217378, -0.000401124551717056},
     {-0.000513850255217378, 1.4050102198484e-06, -2.09496928716569e-06},
     {-0.000401124551717056, -2.09496928716569e-06, 0.000282879357740037}},
    {{2.62770945162399, -0.0023182575324143, -0.00530447217466318},
     {-0.0023182575324143, 4.59108572227649e-05, 7.67631886355405e-05},
     {-0.00530447217466318, 7.67631886355405e-05, 0.00228521601674098}},
    {{189.940391362152, -0.00423280856852379, -0.0270608873541399},
     {-0.00423280856852379, 6.77547582742563e-05, 2.69154203800467e-05},
     {-0.0270608873541399, 2.69154203800467e-05, 0.0038857454337347}},
};

// Keeps a probability within 0.01 to 0.99. A prior of exactly 0 or 1 would pin the posterior there
// whatever the features say. NaN needs its own test because both comparisons are false for it and
// it would pass through; it arises as 0/0 when both likelihoods underflow to zero.
inline double ClampProbability(double p) {
  if (isnan(p))
    return 0.01;
  return p < 0.01 ? 0.01 : (p > 0.99 ? 0.99 : p);
}

// The slot of |age|, or -1 when no value of that age is held.
int32_t SlotOfAge(const ZelPosteriorHistory* ring, int32_t age) {
  // Until the ring wraps, |position| is also the number of values held, so valid ages run from 0
  // to position - 1; afterwards any age below |size| is valid.
  if (age < 0 || age >= ring->size || (!ring->full && age >= ring->position))
    return -1;
  // The newest value sits just before the write position. With size 500, position 2 and age 3 this
  // gives -2, which wraps to slot 498.
  int32_t slot = ring->position - 1 - age;
  if (slot < 0)
    slot += ring->size;
  return slot;
}

// Takes the value out of the running sum before overwriting it, so the sum stays equal to the
// slots in use. The entry still counts as a 0 in the mean's divisor. |slot| must be valid, as -1
// would index before the array; zeroing a slot twice changes nothing.
void ZeroSlot(ZelPosteriorHistory* ring, int32_t slot) {
  ring->sum -= ring->values[slot];
  ring->values[slot] = 0.0;
}

}  // namespace

// Adds exp(log weight - s / 2) over the mixtures, where s is the squared distance d' C d with the
// full inverse covariance C. For an |x| far from all the means every term can underflow, and the
// result is then 0.
double ZelGmm_Evaluate(const double* x, const ZelGmmModel* model) {
  if (model->dimension > kMaxDimension)
    return -1.0;
  const int32_t n = model->dimension;
  double likelihood = 0.0;
  for (int32_t k = 0; k < model->mixture_count; ++k) {
    double d[kMaxDimension];
    for (int32_t i = 0; i < n; ++i)
      d[i] = x[i] - model->means[k * n + i];
    // Matrices lie one after the other in row order: for k = 2 and n = 3 the matrix starts at
    // entry 18.
    const double* c = model->inverse_covariances + k * n * n;
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      double row = 0.0;
      for (int32_t j = 0; j < n; ++j)
        row += c[i * n + j] * d[j];
      s += d[i] * row;
    }
    // For noise mixture 0, an |x| at its mean adds exp(-10.94), about 1.8e-5; one unit off in log
    // pitch gain makes s = 7.36 and the term exp(-14.62), about 4.5e-7.
    likelihood += exp(model->log_weights[k] - 0.5 * s);
  }
  return likelihood;
}

ZelPosteriorHistory* ZelPosteriorHistory_Create(int32_t size) {
  if (size <= 0)
    return nullptr;
  // The zeroed struct is already an empty ring: not full, position 0, sum 0.
  ZelPosteriorHistory* ring =
      static_cast<ZelPosteriorHistory*>(calloc(1, sizeof(ZelPosteriorHistory)));
  if (!ring)
    return nullptr;
  ring->values = static_cast<double*>(calloc(size, sizeof(double)));
  if (!ring->values) {
    free(ring);
    return nullptr;
  }
  ring->size = size;
  return ring;
}

void ZelPosteriorHistory_Free(ZelPosteriorHistory* ring) {
  if (!ring)
    return;
  free(ring->values);
  free(ring);
}

// Leaves the old values in place. They can't be reached again, because with |full| cleared Insert
// subtracts nothing, Mean divides by |position| and SlotOfAge refuses ages not yet written.
void ZelPosteriorHistory_Reset(ZelPosteriorHistory* ring) {
  if (!ring)
    return;
  ring->full = 0;
  ring->position = 0;
  ring->sum = 0.0;
}

void ZelPosteriorHistory_Insert(ZelPosteriorHistory* ring, double value) {
  if (!ring || ring->size <= 0)
    return;
  // The oldest value must leave the sum before its slot is overwritten. Before the wrap the slot
  // was never counted, and after a reset it may hold a stale value, so nothing is subtracted.
  if (ring->full)
    ring->sum -= ring->values[ring->position];
  ring->sum += value;
  ring->values[ring->position] = value;
  if (++ring->position == ring->size) {
    ring->full = 1;
    ring->position = 0;
  }
}

// Divides by the number of values held, zeroed ones included, so clearing a burst pulls the mean
// down instead of shortening the window.
double ZelPosteriorHistory_Mean(const ZelPosteriorHistory* ring) {
  if (!ring)
    return 0.0;
  if (ring->full)
    return ring->sum / ring->size;
  if (ring->position > 0)
    return ring->sum / ring->position;
  return 0.0;
}

int32_t ZelPosteriorHistory_ClearTransient(ZelPosteriorHistory* ring,
                                           int32_t width,
                                           double threshold) {
  if (!ring)
    return -1;
  // The scan looks as far back as age width + 1, which needs width + 2 values: 9 for a width of 7.
  // Fewer is a normal start, not an error.
  if (!ring->full && ring->position < width + 2)
    return 0;
  if (ring->size <= 0 || (!ring->full && ring->position == 0))
    return -1;
  const int32_t newest = SlotOfAge(ring, 0);
  if (newest < 0)
    return -1;
  // Written as a negated comparison so that a NaN newest value also leaves here.
  if (!(ring->values[newest] < threshold))
    return 0;
  // Zeroed whether or not a burst is found below. Zero is still under a positive threshold, so
  // later scans go on seeing this slot as a low value.
  ZeroSlot(ring, newest);
  // Goes from the oldest age to the youngest, so the first low value met encloses the longest run.
  // With width 7, seven voiced values have a low one at age 8 and are cleared; eight fill ages 1
  // to 8, no low value is found and they stay.
  for (int32_t age = width + 1; age >= 1; --age) {
    const int32_t slot = SlotOfAge(ring, age);
    if (slot < 0)
      return -1;
    if (ring->values[slot] < threshold) {
      // Starts at |age| itself, so the low value found is zeroed along with the run after it.
      for (int32_t younger = age; younger >= 1; --younger)
        ZeroSlot(ring, SlotOfAge(ring, younger));
      return 0;
    }
  }
  return 0;
}

ZelGmmVoiceClassifier* ZelGmmVoiceClassifier_Create(int32_t /*sample_rate*/) {
  ZelGmmVoiceClassifier* c =
      static_cast<ZelGmmVoiceClassifier*>(calloc(1, sizeof(ZelGmmVoiceClassifier)));
  if (!c)
    return nullptr;
  c->history = ZelPosteriorHistory_Create(kHistorySize);
  if (!c->history) {
    free(c);
    return nullptr;
  }
  // The tables are passed as pointers to their first element; ZelGmm_Evaluate's k * n + i indexing
  // relies on their row-by-row layout.
  c->noise_model = {kDimension, kMixtures, kNoiseLogWeights, &kNoiseMeans[0][0],
                    &kNoiseInverseCovariances[0][0][0]};
  c->voice_model = {kDimension, kMixtures, kVoiceLogWeights, &kVoiceMeans[0][0],
                    &kVoiceInverseCovariances[0][0][0]};
  c->prior = kInitialPrior;
  return c;
}

void ZelGmmVoiceClassifier_Free(ZelGmmVoiceClassifier* c) {
  if (!c)
    return;
  // The ring goes first, since its pointer lives in the struct freed next.
  ZelPosteriorHistory_Free(c->history);
  free(c);
}

// Both parts of the state must go together: with the ring kept, the old mean would return as the
// prior after the next subframe.
void ZelGmmVoiceClassifier_Reset(ZelGmmVoiceClassifier* c) {
  if (!c)
    return;
  c->prior = kInitialPrior;
  ZelPosteriorHistory_Reset(c->history);
}

int32_t ZelGmmVoiceClassifier_Classify(ZelGmmVoiceClassifier* c,
                                       const double* log_pitch_gains,
                                       const double* pitch_frequencies,
                                       const double* spectral_peaks,
                                       int32_t count,
                                       double* combined) {
  if (!c)
    return -1;
  for (int32_t n = 0; n < count; ++n) {
    // Peak comes before pitch here, unlike the parameter order, to match the columns of the model
    // tables.
    const double x[kDimension] = {log_pitch_gains[n], spectral_peaks[n], pitch_frequencies[n]};
    double voice = ZelGmm_Evaluate(x, &c->voice_model);
    double noise = ZelGmm_Evaluate(x, &c->noise_model);
    // Outside the plausible envelope-peak range, or with hardly any pitch,
    // it is noise; with a strong pitch inside it, voice.
    if (spectral_peaks[n] >= 200.0 && spectral_peaks[n] <= 2000.0 && log_pitch_gains[n] >= -2.0) {
      // Only the ratio of the two scores matters below, so a factor of 1e-12 drives the posterior
      // to its 0.99 limit here and to 0.01 in the other branch. Gains from -2.0 to -0.9 keep both
      // model scores.
      if (log_pitch_gains[n] > -0.9)
        noise = voice * 1e-12;
    } else {
      voice = noise * 1e-12;
    }
    // With prior 0.3 and a voice likelihood four times the noise one, this is 1.2 / (1.2 + 0.7),
    // about 0.63. If both products are 0 the quotient is NaN and becomes 0.01.
    const double p =
        ClampProbability(c->prior * voice / (c->prior * voice + (1.0 - c->prior) * noise));
    const double energy = combined[n];
    // Multiplies the odds of the two opinions: p = 0.63 with energy 0.8 gives about 0.87, and
    // energy 0.5 leaves p as it is. Since p is never 0 or 1, the divisor stays positive for energy
    // within 0 to 1, though an energy of exactly 0 or 1 decides the result alone.
    combined[n] = p * energy / (p * energy + (1.0 - p) * (1.0 - energy));

    ZelPosteriorHistory_Insert(c->history, combined[n]);
    // Must follow the insert, as it judges the value just added as age 0. It alters only the ring,
    // so |combined| keeps its value even when the ring's copy is zeroed.
    if (ZelPosteriorHistory_ClearTransient(c->history, kTransientWidth, kTransientThreshold) < 0)
      return -1;
    // Read after the clearing so that a removed burst does not raise the next subframe's prior. A
    // ring of zeros gives 0.01, which lets voice be recognised again.
    c->prior = ClampProbability(ZelPosteriorHistory_Mean(c->history));
  }
  return 0;
}
