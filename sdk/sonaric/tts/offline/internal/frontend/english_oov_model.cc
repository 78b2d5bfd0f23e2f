/*
 * Predicts the phonemes of an unknown word with a GRU encoder and decoder. Predict feeds the
 * letters through the encoder, hands its final state to the decoder, and takes the best-scoring
 * phoneme at each step until the end symbol or the step limit. Initialize checks the tables and
 * keeps a pointer to them, so they must outlive the model and stay in place.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_oov_model.h"

#include <math.h>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

constexpr size_t kH = EnglishOovModel::kHidden;
constexpr size_t kPhonemes = 74;
constexpr size_t kEndSymbol = 3;
constexpr size_t kStartSymbol = 2;
constexpr size_t kUnknownGrapheme = 1;
constexpr size_t kEndGrapheme = 2;
// Letters follow the special graphemes: 'a' is 3 and 'z' is 28, the last of the 29 graphemes
// Initialize demands.
constexpr size_t kFirstLetter = 3;
constexpr size_t kFirstPhoneme = 4;

// Borrowed pointers to one network's weights; the tensors in the resources own the memory.
struct Gru {
  const float* embedding;
  const float* w_ih;  // 768 x 256, row-major
  const float* w_hh;
  const float* b_ih;  // 768
  const float* b_hh;
};

const float* FindTensor(const EnglishG2pResources& resources, const char* name) {
  for (const EnglishOovTensor& tensor : resources.oov_tensors) {
    if (tensor.name == name)
      return tensor.values.data();
  }
  return nullptr;
}

float Sigmoid(float v) {
  return 1.0f / (1.0f + expf(-v));
}

// One GRU step on |h| with the embedding row |input|. Sums run in single
// precision in column order. False (and |h| unchanged) when a new value is
// not finite.
bool GruStep(const Gru& gru, size_t input, std::vector<float>* h) {
  const float* x = gru.embedding + input * kH;
  // Each holds three blocks of kH values, in the order reset gate, update gate, candidate state.
  float gi[3 * kH];
  float gh[3 * kH];
  for (size_t row = 0; row < 3 * kH; ++row) {
    float si = 0.0f;
    float sh = 0.0f;
    const float* wi = gru.w_ih + row * kH;
    const float* wh = gru.w_hh + row * kH;
    for (size_t column = 0; column < kH; ++column) {
      si += wi[column] * x[column];
      sh += wh[column] * (*h)[column];
    }
    gi[row] = si + gru.b_ih[row];
    gh[row] = sh + gru.b_hh[row];
  }
  float next[kH];
  for (size_t j = 0; j < kH; ++j) {
    const float r = Sigmoid(gi[j] + gh[j]);
    const float z = Sigmoid(gi[kH + j] + gh[kH + j]);
    const float n = tanhf(gi[2 * kH + j] + r * gh[2 * kH + j]);
    // The update gate |z| blends old and new: at 1 the old state stays, at 0 the candidate
    // replaces it.
    next[j] = (1.0f - z) * n + z * (*h)[j];
    if (!isfinite(next[j]))
      return false;
  }
  // |h| is written only here because every row above reads the old state.
  h->assign(next, next + kH);
  return true;
}

}  // namespace

int EnglishOovModel::Initialize(const EnglishG2pResources& resources) {
  // The twelve tensors are five for each GRU and two for the output layer.
  if (resources.oov_graphemes.size() != 29 || resources.oov_phonemes.size() != kPhonemes ||
      resources.oov_tensors.size() != 12) {
    OFFLINE_TTS_LOG(kOfflineLogError, "English OOV resources are incomplete");
    return -1;
  }
  for (const EnglishOovTensor& tensor : resources.oov_tensors) {
    for (float value : tensor.values) {
      if (!isfinite(value)) {
        OFFLINE_TTS_LOG(kOfflineLogError, "English OOV tensor contains NaN or infinity");
        return -1;
      }
    }
  }
  resources_ = &resources;
  return 0;
}

// Returns -1 only for misuse or missing tensors. A word the model cannot handle gives 0 with
// |produced| false and |ids| empty, so the caller can fall back to spelling.
int EnglishOovModel::Predict(const std::string& word,
                             std::vector<uint16_t>* ids,
                             bool* produced) const {
  if (!ids || !produced) {
    OFFLINE_TTS_LOG(kOfflineLogError, "English OOV outputs must not be null");
    return -1;
  }
  ids->clear();
  *produced = false;
  if (!resources_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "English OOV model is not initialized");
    return -1;
  }
  if (word.empty() || word.size() > kMaxWordBytes)
    return 0;
  const EnglishG2pResources& r = *resources_;
  const Gru encoder = {FindTensor(r, "enc_emb"), FindTensor(r, "enc_w_ih"),
                       FindTensor(r, "enc_w_hh"), FindTensor(r, "enc_b_ih"),
                       FindTensor(r, "enc_b_hh")};
  const Gru decoder = {FindTensor(r, "dec_emb"), FindTensor(r, "dec_w_ih"),
                       FindTensor(r, "dec_w_hh"), FindTensor(r, "dec_b_ih"),
                       FindTensor(r, "dec_b_hh")};
  const float* fc_w = FindTensor(r, "fc_w");
  const float* fc_b = FindTensor(r, "fc_b");
  for (const float* tensor :
       {encoder.embedding, encoder.w_ih, encoder.w_hh, encoder.b_ih, encoder.b_hh,
        decoder.embedding, decoder.w_ih, decoder.w_hh, decoder.b_ih, decoder.b_hh, fc_w, fc_b}) {
    if (!tensor) {
      OFFLINE_TTS_LOG(kOfflineLogError, "English OOV tensor lookup failed");
      return -1;
    }
  }

  std::vector<float> h(kH, 0.0f);
  // Runs one step more than the word has bytes, to feed the end grapheme. "cat" goes in as 5, 3,
  // 22, 2. Any byte outside 'a' to 'z' becomes the unknown grapheme.
  for (size_t i = 0; i <= word.size(); ++i) {
    size_t input = kEndGrapheme;
    if (i < word.size())
      input = word[i] >= 'a' && word[i] <= 'z' ? static_cast<size_t>(word[i] - 'a') + kFirstLetter
                                               : kUnknownGrapheme;
    if (!GruStep(encoder, input, &h))
      return 0;
  }
  // The decoder carries on from the encoder's last |h|, the only thing it learns about the word.
  size_t input = kStartSymbol;
  // Running out of steps is not a failure: the phonemes gathered so far are returned as produced.
  for (size_t step = 0; step < kMaxSteps; ++step) {
    if (!GruStep(decoder, input, &h)) {
      ids->clear();
      return 0;
    }
    size_t best = 0;
    float best_logit = 0.0f;
    for (size_t k = 0; k < kPhonemes; ++k) {
      float sum = 0.0f;
      const float* row = fc_w + k * kH;
      for (size_t column = 0; column < kH; ++column)
        sum += row[column] * h[column];
      const float logit = sum + fc_b[k];
      if (!isfinite(logit)) {
        ids->clear();
        return 0;
      }
      // The first phoneme seeds the maximum, since all logits may be negative. On a tie the lower
      // id wins.
      if (k == 0 || logit > best_logit) {
        best = k;
        best_logit = logit;
      }
    }
    // An end symbol at the very first step means there is no pronunciation.
    if (best == kEndSymbol) {
      *produced = !ids->empty();
      return 0;
    }
    // Any other special symbol spoils the whole prediction, so accepted ids start at 4.
    if (best < kFirstPhoneme) {
      ids->clear();
      return 0;
    }
    ids->push_back(static_cast<uint16_t>(best));
    // The chosen phoneme is the decoder's next input.
    input = best;
  }
  *produced = true;
  return 0;
}

}  // namespace sonaric
