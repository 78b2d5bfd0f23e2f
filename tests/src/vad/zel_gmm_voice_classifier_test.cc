// The GMM voice classifier against numpy evaluations of its model tables,
// and the posterior history's transient removal.
#include "src/vad/zel_gmm_voice_classifier.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/vad/vad_test_util.h"

namespace {

// The two models, transcribed for the reference: log weights, means and
// the six distinct inverse covariance entries (c00 c01 c02 c11 c12 c22).
const char kModels[] = R"(
import numpy as np
noise_w = np.array([-10.9422832086193, -11.0847897513425, -13.6767587732187, -17.9789356118641, -14.2830169160894, -15.6500228061379, -18.3124990950113, -16.9979436177477, -11.2329424387828, -14.1311785780639, -14.7171861448585, -13.5963362781839])
noise_m = np.array([[-2.01386094766163, 169.702162045397, 74.1715804872181], [-1.9468459177729, 142.398396732668, 164.186321157831], [-2.29319297562437, 386.415425589868, 213.452215267125], [-3.25487177070268, 1086.68712553616, 233.119949467419], [-2.13159632447467, 4838.21702557717, 68.678616667374], [-2.26171410780526, 4794.20193982422, 153.22251328645], [-3.32166740703185, 4351.61135834358, 133.206448431316], [-2.19290322814343, 3983.25506609408, 213.249167359934], [-2.02898459255404, 7370.39893155007, 112.518527491926], [-2.261502363995, 1548.96745196145, 149.717357868579], [-2.0041766830179, 3824.34760310304, 107.438913004312], [-2.30193040814533, 1439.53696546439, 70.4085275122649]])
noise_c6 = np.array([[7.36219567592941, 0.00483060785179861, 0.012333515149761, 0.000165289507047817, -0.000241490588169997, 0.00659472060689382], [8.7026523930914, -0.000530636201431086, 0.00544014966585347, 0.000311095453521008, -0.000186287206836035, 0.000629493388790744], [4.53467851955055, -0.00392977536695197, -0.00246521420693317, 4.9465075263275e-05, -1.08587438501826e-05, 9.28793975422261e-05], [0.926817997114275, -0.000403976069276753, -0.00356441427392165, 2.5197625163143e-06, 1.46914206734572e-07, 8.19914567685373e-05], [7.61715986787441, -0.000154889041216888, 0.0241756280071656, 3.50282550461672e-07, -6.2725119697249e-06, 0.0145061847649872], [8.31193642663158, -0.000384070508164323, -0.0309750630821876, 3.80433432277336e-07, -1.14321142836636e-06, 0.000835091486289997], [0.967283151270894, 5.82465812445039e-05, -0.00318350798617053, 2.23762672000318e-07, -7.74196587408623e-07, 0.000385120938338325], [8.28066236985388, 5.87634508319763e-05, 0.00699303090891743, 2.93746018618058e-07, 3.40843332882272e-07, 0.000199379171190344], [6.07488998675646, -0.0111494526618473, 0.00510013111123381, 0.000699238879921751, 5.3671855037087e-05, 0.000526909853276753], [6.90492021419175, 0.000420639355257863, -0.00238612752336481, 3.31246767338153e-06, -2.42052288150859e-08, 0.000446608368363412], [13.1069150869715, -0.00017371858386567, -0.0197591814508578, 2.80451716300124e-07, 9.96570755379865e-07, 0.00241361900868847], [4.69566344239814, -0.00026107756756369, 0.00526359000761433, 1.82420859823767e-06, -7.83645887541601e-07, 0.0133586288288802]])
voice_w = np.array([-13.9789694361035, -11.9527720202104, -13.2396317929055, -10.9436815209238, -11.3440027478149, -11.2200721834504, -10.2537324043693, -16.0789861938302, -10.3394494048344, -18.3207938586818, -13.1186044948288, -9.52479998673554])
voice_m = np.array([[-2.15020241646536, 497.079062999877, 477.078119504505], [-0.89209768002919, 592.064964199921, 181.045145941059], [-1.29435784144398, 498.450293410611, 171.991263804064], [-1.03925228397884, 499.511274321571, 105.838336539105], [-1.29229047206129, 415.026762566707, 112.861119017125], [-0.78874811459981, 448.739336688113, 189.784216956337], [-0.877777402332642, 486.620285054533, 113.477708016491], [-2.06465957063057, 633.385049870607, 232.758546796149], [-0.698893789231685, 593.622051503385, 192.536982473203], [-2.55901217508894, 1559.14919756205, 139.76998083557], [-1.92070024165837, 487.983940444185, 102.745468128289], [-0.729187507662854, 522.717685022855, 116.377942283991]])
voice_c6 = np.array([[1.83673825579513, -0.000809791637570095, 0.00460106414365986, 0.000889351738394608, -0.000980188953277734, 0.00138706060206582], [67.6228912850703, -0.019889312011966, -0.00353548357253551, 3.9621685850053e-05, -4.08492938394097e-05, 0.000931864352856416], [9.98612435944558, -0.00527880954316893, -0.00630342541619017, 4.54359480225226e-05, 6.30804591626044e-05, 0.000536466441382942], [33.9917474216349, -0.00156213579433191, -0.0401459014990225, 6.40415424897724e-05, 6.20076342427833e-05, 0.00351199070103063], [13.4545062271428, -0.00794513610147144, -0.0534401019341728, 0.000116511820098649, 4.66063702069293e-05, 0.00272354323774163], [108.557844314806, -0.0154885805673668, -0.0188029692674851, 0.000116404042786406, 6.45579292702802e-06, 0.000432330478391416], [82.294006654145, -0.0115903110231303, -0.0492166764865343, 7.42510742165261e-05, 3.7300731419129e-06, 0.00364005221593244], [2.3113360568566, -0.000783261568950254, 0.000745744012346313, 1.29460648214142e-05, -2.2277445509373e-06, 0.00010511729409301], [378.767849189611, 0.00157759761011568, -0.0208551217988774, 4.76066236886865e-05, -2.33977412299324e-05, 0.000524261005371196], [0.698580096506135, -0.000513850255217378, -0.000401124551717056, 1.4050102198484e-06, -2.09496928716569e-06, 0.000282879357740037], [2.62770945162399, -0.0023182575324143, -0.00530447217466318, 4.59108572227649e-05, 7.67631886355405e-05, 0.00228521601674098], [189.940391362152, -0.00423280856852379, -0.0270608873541399, 6.77547582742563e-05, 2.69154203800467e-05, 0.0038857454337347]])
def likelihood(x, w, m, c6):
    total = 0.0
    for k in range(len(w)):
        c00, c01, c02, c11, c12, c22 = c6[k]
        C = np.array([[c00, c01, c02], [c01, c11, c12], [c02, c12, c22]])
        d = x - m[k]
        total += np.exp(w[k] - 0.5 * (d @ C @ d))
    return total
)";

// Releases the classifier through its own free function, also when a failed ASSERT returns from
// the test early.
struct ClassifierDeleter {
  void operator()(ZelGmmVoiceClassifier* c) const { ZelGmmVoiceClassifier_Free(c); }
};
using ClassifierPtr = std::unique_ptr<ZelGmmVoiceClassifier, ClassifierDeleter>;

// Compares ZelGmm_Evaluate with a plain numpy sum of exp(log weight - 0.5 d'Cd) over the mixtures.
// The tables in kModels are typed out separately from the classifier's own, so a changed entry on
// either side shows up here, and the two must be edited together.
TEST(ZelGmmVoiceClassifierTest, LikelihoodsEqualNumpyToOnePartIn1e12) {
  ClassifierPtr classifier(ZelGmmVoiceClassifier_Create(16000));
  ASSERT_NE(classifier, nullptr);
  // Points around the features' ranges, and every mixture mean itself.
  std::mt19937 random(3);
  std::uniform_real_distribution<double> gain(-6.0, -0.5);
  std::uniform_real_distribution<double> peak(0.0, 8000.0);
  // The bounds follow from the pitch lags of 20 to 140 samples at 8 kHz: 8000 / 140 is about 57.1
  // Hz and 8000 / 20 is 400 Hz.
  std::uniform_real_distribution<double> pitch(57.0, 400.0);
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 200; ++i)
    points.push_back({gain(random), peak(random), pitch(random)});
  // The means lie flat, three per mixture, so mixture 2 starts at element 6. Near its own mean a
  // mixture's quadratic form almost vanishes and it contributes about exp(log weight), which
  // random points would seldom reach for the narrow mixtures.
  for (const ZelGmmModel* model : {&classifier->voice_model, &classifier->noise_model}) {
    for (int k = 0; k < model->mixture_count; ++k)
      points.push_back({model->means[3 * k], model->means[3 * k + 1], model->means[3 * k + 2]});
  }
  std::string input;
  // std::to_string keeps six decimals, so the reference gets a rounded point: the mean
  // -2.01386094766163 is sent as -2.013861.
  for (const std::vector<double>& p : points)
    input += std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + "\n";
  // Each output row holds the voice likelihood first and the noise likelihood second; the
  // comparisons below rely on that order.
  const std::vector<std::vector<double>> expected =
      vad_test::PythonRows(std::string(kModels) +
                               "import sys\n"
                               "for line in sys.stdin.read().splitlines():\n"
                               "    x = np.array([float(v) for v in line.split()])\n"
                               "    print(repr(likelihood(x, voice_w, voice_m, voice_c6)),"
                               " repr(likelihood(x, noise_w, noise_m, noise_c6)))\n",
                           input);
  // Must stop the test on a mismatch, because the loop below indexes the rows by point number.
  ASSERT_EQ(expected.size(), points.size());
  int positive = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    // The point as the reference read it.
    double x[3];
    // The same rounding has to be applied on this side. With an inverse covariance of 378.77 and a
    // log gain 1 away from the mean, a rounding of 5e-7 shifts the exponent by about 1.9e-4, far
    // more than the relative 1e-12 allowed.
    for (int d = 0; d < 3; ++d)
      x[d] = std::stod(std::to_string(points[i][d]));
    const double voice = ZelGmm_Evaluate(x, &classifier->voice_model);
    const double noise = ZelGmm_Evaluate(x, &classifier->noise_model);
    // The tolerance scales with the expected value, since likelihoods span many orders of
    // magnitude. Where the reference underflows to 0 the tolerance is 0 too, and the result must
    // be exactly 0.
    EXPECT_NEAR(voice, expected[i][0], 1e-12 * expected[i][0]);
    EXPECT_NEAR(noise, expected[i][1], 1e-12 * expected[i][1]);
    // Counts the points at which neither likelihood underflowed. Without the check after the loop,
    // the test could pass on little more than comparisons of 0 with 0.
    positive += voice > 0.0 && noise > 0.0;
  }
  EXPECT_GT(positive, 100);

  // More than ten dimensions is refused.
  ZelGmmModel wide = classifier->voice_model;
  // Only the copy is altered, so the classifier's model stays as created. The answer -1.0 cannot
  // be mistaken for a likelihood, because a sum of exponentials is never negative. The input has
  // 11 elements to match the dimension claimed.
  wide.dimension = 11;
  const double zeros[11] = {};
  EXPECT_EQ(ZelGmm_Evaluate(zeros, &wide), -1.0);
}

}  // namespace

namespace {

// Does for the history ring what ClassifierDeleter does for the classifier.
struct HistoryDeleter {
  void operator()(ZelPosteriorHistory* h) const { ZelPosteriorHistory_Free(h); }
};
using HistoryPtr = std::unique_ptr<ZelPosteriorHistory, HistoryDeleter>;

// Reads the last count values out of the ring, oldest first. The position is the slot written
// next, so the newest value lies one before it. With size 4, position 2 and count 3 the slots are
// -1, 0 and 1, and -1 wraps to 3. Only one turn is added back, so count must not exceed the ring
// size.
std::vector<double> Newest(const ZelPosteriorHistory* h, int count) {
  std::vector<double> values;
  for (int age = count - 1; age >= 0; --age) {
    int slot = h->position - 1 - age;
    values.push_back(h->values[slot < 0 ? slot + h->size : slot]);
  }
  return values;
}

}  // namespace

// Runs each case on a ring of its own, and clears after each insertion rather than once at the
// end. A low value can therefore survive as newest while the history is still short, and later
// serve as the older end of a run.
TEST(ZelPosteriorHistoryTest, ClearsShortVoicedRunsBetweenLowValues) {
  EXPECT_EQ(ZelPosteriorHistory_Create(0), nullptr);
  struct Case {
    const char* name;
    std::vector<double> inserted;  // each followed by ClearTransient(7, 0.2)
    std::vector<double> newest;    // the newest values afterwards, oldest first
  };
  // With width 7 the search covers ages 1 to 8 behind the newest value, hence the nine values
  // needed. In "run cleared" the newest 0.1 has age 0, the 0.9s have ages 1 to 3 and the older 0.1
  // has age 4, so ages 0 to 4 become 0. In "run too long" the older 0.1 has age 9, out of reach.
  const Case kCases[] = {
      // Before nine values nothing changes, even between two low values.
      {"too early", {0.5, 0.1, 0.9, 0.9, 0.9, 0.1}, {0.5, 0.1, 0.9, 0.9, 0.9, 0.1}},
      // From nine values on, the run and both low values become 0.
      {"run cleared",
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.1, 0.9, 0.9, 0.9, 0.1},
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0}},
      // A run of eight does not fit between ages 1 and 8: only the newest low
      // value is cleared.
      {"run too long",
       {0.1, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.1},
       {0.1, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.0}},
      // A newest value of at least the threshold changes nothing.
      {"high newest",
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.1, 0.9, 0.9, 0.9, 0.2},
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.1, 0.9, 0.9, 0.9, 0.2}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // The ring is far larger than any case here, so nothing wraps; wrapping has its own test
    // below.
    HistoryPtr history(ZelPosteriorHistory_Create(500));
    for (double v : test.inserted) {
      ZelPosteriorHistory_Insert(history.get(), v);
      // Zero is also the answer when there was nothing to clear or too few values; it signals
      // valid arguments, not a removal.
      ASSERT_EQ(ZelPosteriorHistory_ClearTransient(history.get(), 7, 0.2), 0);
    }
    const std::vector<double> newest = Newest(history.get(), test.newest.size());
    // Each case lists as many expected values as it inserts, so this adds up the whole history and
    // can be compared with the ring's running sum.
    double sum = 0.0;
    for (size_t i = 0; i < newest.size(); ++i) {
      EXPECT_DOUBLE_EQ(newest[i], test.newest[i]) << i;
      sum += newest[i];
    }
    // The running sum follows the cleared values.
    EXPECT_NEAR(history->sum, sum, 1e-12);
    // Cleared values still count in the divisor. In "run cleared" the ten values sum to 5.4 before
    // and 2.5 after the removal, so the mean falls from 0.54 to 0.25.
    EXPECT_NEAR(ZelPosteriorHistory_Mean(history.get()), sum / test.inserted.size(), 1e-12);
  }
}

// Uses a ring of four so that a few insertions overwrite old values, and checks that the mean, the
// removal and the reset cope with it.
TEST(ZelPosteriorHistoryTest, WrapsAndResets) {
  HistoryPtr history(ZelPosteriorHistory_Create(4));
  // An empty history answers 0 instead of dividing by a count of zero.
  EXPECT_EQ(ZelPosteriorHistory_Mean(history.get()), 0.0);
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0})
    ZelPosteriorHistory_Insert(history.get(), v);
  EXPECT_TRUE(history->full);
  // Six insertions leave 3, 4, 5 and 6, with a mean of 4.5. This fails if overwritten values stay
  // in the running sum or if the divisor keeps growing past the ring size.
  EXPECT_DOUBLE_EQ(ZelPosteriorHistory_Mean(history.get()), (3.0 + 4.0 + 5.0 + 6.0) / 4);
  // Across the wrap: the newest (age 0) sits at slot 1, age 3 at slot 2.
  ZelPosteriorHistory_Insert(history.get(), 0.1);
  ASSERT_EQ(ZelPosteriorHistory_ClearTransient(history.get(), 2, 0.2), 0);
  // The first six values fill slots 0 to 3 and then 0 and 1 again, so 0.1 lands in slot 2 in place
  // of the 3. It is below 0.2 and is cleared there.
  EXPECT_EQ(history->values[2], 0.0);
  ZelPosteriorHistory_Reset(history.get());
  EXPECT_EQ(ZelPosteriorHistory_Mean(history.get()), 0.0);
  EXPECT_FALSE(history->full);
  // A width beyond the ring is an invalid age.
  for (double v : {0.5, 0.5, 0.5, 0.1})
    ZelPosteriorHistory_Insert(history.get(), v);
  // Width 2 looks back as far as age 3, the oldest value a ring of four can hold, so it is
  // accepted. Width 4 would need age 5 and is refused below.
  EXPECT_EQ(ZelPosteriorHistory_ClearTransient(history.get(), 2, 0.2), 0);
  ZelPosteriorHistory_Insert(history.get(), 0.1);
  EXPECT_EQ(ZelPosteriorHistory_ClearTransient(history.get(), 4, 0.2), -1);
}

// Drives the classifier with one subframe per case, chosen so that a rule and not the mixture
// models decides. The losing likelihood is then negligible, the posterior runs into its clamp, and
// the expected value can be worked out by hand.
TEST(ZelGmmVoiceClassifierTest, ForcedDecisionsAndTheEnergyCombination) {
  struct Case {
    const char* name;
    double log_gain;
    double peak;
    double pitch;
    // The output is p e / (p e + (1 - p)(1 - e)) for posterior p and this value e. At 0.5 the e
    // terms cancel and p itself comes out, which is why most cases expect the clamp limits
    // directly.
    double energy;  // the energy detector's value on entry
    // The last case spells out its terms because 0.01f widened to double is slightly below 0.01.
    // The result is about 5.6e-9 under 0.5, which the 1e-12 tolerance would reject if 0.5 were
    // written here.
    double expected;
  };
  const Case kCases[] = {
      // Peaks outside 200..2000 Hz make it noise: p clamps to 0.01.
      {"low peak", -0.5, 150.0, 150.0, 0.5, 0.01},
      {"high peak", -0.5, 2500.0, 150.0, 0.5, 0.01},
      {"weak pitch", -2.5, 500.0, 150.0, 0.5, 0.01},
      // A strong pitch inside the range makes it voice: p clamps to 0.99.
      {"voiced", -0.5, 500.0, 150.0, 0.5, 0.99},
      // With the detector's 0.01, a p of 0.99 combines to 0.5.
      {"voiced, no energy", -0.5, 500.0, 150.0, static_cast<double>(0.01f),
       0.99 * 0.009999999776482582 / (0.99 * 0.009999999776482582 + 0.01 * 0.990000000223517418)},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // A new classifier for each case, since every call moves the prior and would influence the
    // next case.
    ClassifierPtr classifier(ZelGmmVoiceClassifier_Create(16000));
    double gains[3] = {test.log_gain, test.log_gain, test.log_gain};
    double pitches[3] = {test.pitch, test.pitch, test.pitch};
    double peaks[3] = {test.peak, test.peak, test.peak};
    // Serves as input and output: it carries the energy detector's values in and the combined
    // probabilities out. Only the first element is checked, as the count passed is 1.
    double combined[3] = {test.energy, test.energy, test.energy};
    ASSERT_EQ(ZelGmmVoiceClassifier_Classify(classifier.get(), gains, pitches, peaks, 1, combined),
              0);
    EXPECT_NEAR(combined[0], test.expected, 1e-12);
  }
}

// Subframes that neither branch forces, under a prior that has moved from
// its initial 0.3: every posterior, combination and prior against numpy
// worked from the rules (before nine values the transient removal does
// nothing, so the prior is the mean of the values so far).
TEST(ZelGmmVoiceClassifierTest, UnforcedPosteriorsUseTheMovingPrior) {
  struct Subframe {
    double log_gain, peak, pitch, energy;
  };
  // The table can hold at most eight rows. The reference does not model the transient removal and
  // asserts that its history stays below nine values.
  const Subframe kSubframes[] = {
      // Forced voice with the detector's 0.01: combined 0.5, the next prior.
      {-0.5, 500.0, 150.0, 0.01},
      {-1.3, 900.0, 120.0, 0.5},
      {-1.6, 500.0, 170.0, 0.3},
      {-1.9, 500.0, 250.0, 0.6},
      {-1.0, 1900.0, 120.0, 0.5},
      {-1.3, 250.0, 250.0, 0.4},
      {-1.6, 900.0, 250.0, 0.3},
      // A log pitch gain of exactly -2.0 is still unforced.
      {-2.0, 1500.0, 170.0, 0.5},
  };
  constexpr int kCount = sizeof(kSubframes) / sizeof(kSubframes[0]);
  std::string input;
  for (const Subframe& f : kSubframes) {
    char line[128];
    // Seventeen significant digits bring a double through text unchanged, so both sides work on
    // identical inputs. A number takes at most 24 characters, which makes a line at most 101 bytes
    // with separators and terminator, within the buffer.
    snprintf(line, sizeof(line), "%.17g %.17g %.17g %.17g\n", f.log_gain, f.peak, f.pitch,
             f.energy);
    input += line;
  }
  // Per subframe: the prior it meets, its posterior p, its combined value.
  const std::vector<std::vector<double>> expected = vad_test::PythonRows(std::string(kModels) + R"(
import sys
def clamp(p):
    return 0.01 if np.isnan(p) else min(max(p, 0.01), 0.99)
prior, history = 0.3, []
for line in sys.stdin.read().splitlines():
    gain, peak, pitch, energy = (float(v) for v in line.split())
    x = np.array([gain, peak, pitch])
    v = likelihood(x, voice_w, voice_m, voice_c6)
    u = likelihood(x, noise_w, noise_m, noise_c6)
    if 200 <= peak <= 2000 and gain >= -2.0:
        if gain > -0.9:
            u = v * 1e-12
    else:
        v = u * 1e-12
    p = clamp(prior * v / (prior * v + (1 - prior) * u))
    combined = p * energy / (p * energy + (1 - p) * (1 - energy))
    history.append(combined)
    assert len(history) < 9
    print(repr(prior), repr(p), repr(combined))
    prior = clamp(sum(history) / len(history))
)",
                                                                         input);
  // The Python program ends early if its assertion fails; the row count catches that before the
  // rows are indexed.
  ASSERT_EQ(expected.size(), static_cast<size_t>(kCount));
  // The path under test: after the first subframe, a prior away from 0.3 and
  // posteriors inside the clamp.
  for (int n = 1; n < kCount; ++n) {
    // Starts at the second subframe because the first is forced and meets the initial prior. The
    // second meets 0.5, which is 0.2 away from 0.3. The posterior limits sit just inside 0.01 and
    // 0.99, so a clamped value, which would hide an error in the prior or the likelihoods, is not
    // accepted.
    EXPECT_GT(fabs(expected[n][0] - 0.3), 0.1) << n;
    EXPECT_GT(expected[n][1], 0.011) << n;
    EXPECT_LT(expected[n][1], 0.989) << n;
  }

  ClassifierPtr classifier(ZelGmmVoiceClassifier_Create(16000));
  // Blocks of three subframes as the detector hands them, then the rest.
  for (int start = 0; start < kCount; start += 3) {
    // The eight subframes split into 3, 3 and 2. In the last block the third array elements stay
    // unset, so the classifier must be given this count and not 3.
    const int count = std::min(3, kCount - start);
    double gains[3], pitches[3], peaks[3], combined[3];
    for (int j = 0; j < count; ++j) {
      gains[j] = kSubframes[start + j].log_gain;
      pitches[j] = kSubframes[start + j].pitch;
      peaks[j] = kSubframes[start + j].peak;
      combined[j] = kSubframes[start + j].energy;
    }
    // The prior can be read only between calls. Its changes within a block show indirectly,
    // through the combined values of the second and third subframes.
    EXPECT_NEAR(classifier->prior, expected[start][0], 1e-12) << "before subframe " << start;
    ASSERT_EQ(
        ZelGmmVoiceClassifier_Classify(classifier.get(), gains, pitches, peaks, count, combined),
        0);
    for (int j = 0; j < count; ++j)
      EXPECT_NEAR(combined[j], expected[start + j][2], 1e-12) << "subframe " << start + j;
  }
}

// Runs random subframes for long enough to fill and wrap the 500-value history, with the transient
// removal active, and checks bounds and consistency instead of exact reference values.
TEST(ZelGmmVoiceClassifierTest, PriorFollowsHistoryWithinItsBoundsAndResets) {
  ClassifierPtr classifier(ZelGmmVoiceClassifier_Create(16000));
  std::mt19937 random(9);
  std::uniform_real_distribution<double> gain(-4.0, -0.3);
  std::uniform_real_distribution<double> peak(50.0, 4000.0);
  std::uniform_real_distribution<double> pitch(57.0, 400.0);
  for (int block = 0; block < 400; ++block) {
    double gains[3];
    double pitches[3];
    double peaks[3];
    double combined[3];
    for (int j = 0; j < 3; ++j) {
      gains[j] = gain(random);
      pitches[j] = pitch(random);
      peaks[j] = peak(random);
      // Alternates whole blocks between a neutral detector value and a low one, so that the
      // history receives both high and low probabilities.
      combined[j] = block % 2 ? 0.5 : static_cast<double>(0.01f);
    }
    ASSERT_EQ(ZelGmmVoiceClassifier_Classify(classifier.get(), gains, pitches, peaks, 3, combined),
              0);
    for (double c : combined) {
      // The lower bound is 0 and not 0.01 because only the posterior is clamped, not the
      // combination. A posterior of 0.01 with a detector value of 0.01 gives 0.0001 / (0.0001 +
      // 0.9801), about 0.0001.
      EXPECT_GE(c, 0.0);
      EXPECT_LE(c, 0.99);
    }
    // Cleared transients enter the history as 0 and can pull its mean below 0.01, so the prior
    // needs a clamp of its own.
    EXPECT_GE(classifier->prior, 0.01);
    EXPECT_LE(classifier->prior, 0.99);
  }
  // 1200 values: the prior is the mean of the last 500 stored.
  EXPECT_NEAR(classifier->prior, std::max(0.01, classifier->history->sum / 500), 1e-12);
  // Reset has to restore the prior as well as empty the history. The prior cannot be derived from
  // the empty history, whose mean of 0 would clamp to 0.01 instead of 0.3.
  ZelGmmVoiceClassifier_Reset(classifier.get());
  EXPECT_EQ(classifier->prior, 0.3);
  EXPECT_EQ(ZelPosteriorHistory_Mean(classifier->history), 0.0);
}
