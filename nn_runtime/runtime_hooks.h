// Log and allocation hooks of the neural-network runtime, the hexadecimal
// decoding of param text and the deciphering of model files.
//
//   vexa_log(kLogError, "layer %s not found", name);
//   void* p = hooked_malloc(n); ... hooked_free(p);
//
// Threads: the hooks are plain process-wide settings, installed once at
// start-up before any other thread uses the runtime; vexa_log and the hooked
// allocation functions may then be called from any thread, and the installed
// sink must be safe for that. The cipher settings follow the same rule.
// Ownership: memory from hooked_malloc is always released by hooked_free, so
// the allocation pair must not change while any runtime object is alive.
// Errors: decrypt_model_buffer returns 1 on success and 0 on failure (the
// output is then empty); hex_decode logs bad input and never fails.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The cipher's key sets: documented, built in local memory at every
//   call, their values the implementer's. Here they are process settings
//   with this tree's defaults, replaced by set_model_cipher_key (and
//   restored by reset_model_cipher_keys). Why: the keys the stored model
//   files were enciphered with are given nowhere to this tree, so a
//   deployment whose files use other keys must be able to install them
//   (and the tests encipher with keys of their own).
// - A failed decipher: documented, the output keeps whatever was written
//   (nothing, or the zero-filled buffer with the bytes updated so far). Here
//   it is emptied. Why: the callers do not look at the result, and a part
//   of the plaintext would reach the param parser as a model.
//   It also refuses a direction or key set other than 0 and 1 and an input
//   above INT32_MAX - 16 bytes. Why: the set indexed past its table, and
//   the length is handed to the cipher as an int.
// - set_malloc_free_hook refuses a null function ("malloc/free hook needs
//   both functions") and returns -1. Described: both must be valid. Why: a
//   null one crashed the first allocation.
#ifndef NN_RUNTIME_RUNTIME_HOOKS_H_
#define NN_RUNTIME_RUNTIME_HOOKS_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirava {
namespace vexa {

// Log levels of vexa_log; the default sink tags them "[D]", "[I]", "[E]".
enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogError = 2 };

using LogSink = void (*)(int level, const char* format, va_list args);
using MallocFunction = void* (*)(size_t size);
using FreeFunction = void (*)(void* pointer);

// Hands the message to the current log sink.
void vexa_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes "[MiraVA vexa]<tag>: <message>\n" to standard error.
void default_log_sink(int level, const char* format, va_list args);
// Installs a sink; null restores default_log_sink.
void set_log_callback(LogSink sink);

// Installs the allocation pair. Both must be non-null: a null function would
// crash the first allocation, so such a call is logged, changes nothing and
// returns -1; 0 on success.
int set_malloc_free_hook(MallocFunction malloc_function, FreeFunction free_function);
void* hooked_malloc(size_t size);
void hooked_free(void* pointer);
// The C library's malloc, bypassing the hook.
void* plain_malloc(size_t size);

// Appends to `bytes` the bytes that the upper-case hexadecimal `text`
// encodes. An odd length or a character outside "0123456789ABCDEF" is
// logged and decoded anyway (see the .cc for the exact result).
void hex_decode(const std::string& text, std::string& bytes);

// Key sets of the model files: 0 enciphers param files, 1 weight files.
inline constexpr int kParamKeySet = 0;
inline constexpr int kModelKeySet = 1;
inline constexpr int kModelKeySetCount = 2;

// One AES-128-CBC key and IV. A setting of the runtime: the defaults are the
// keys the shipped model files were enciphered with; a deployment may
// replace them. Never logged.
struct ModelCipherKey {
  uint8_t key[16];
  uint8_t iv[16];
};

// Replaces key set `key_set` (0 or 1). Returns 0, or -1 for another set.
int set_model_cipher_key(int key_set, const ModelCipherKey& key);
// Restores both key sets to their defaults.
void reset_model_cipher_keys();

// AES-128-CBC with PKCS#7 padding of `input` with key set `key_set`;
// direction 0 deciphers, 1 enciphers. On success `output` holds exactly the
// result and 1 is returned. Any failure (unknown direction or key set, a
// length that is not whole blocks, bad padding from a wrong key or a
// damaged file) returns 0 with `output` empty, so no partial plaintext
// reaches a parser.
int decrypt_model_buffer(int direction, const std::string& input, std::string& output, int key_set);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_RUNTIME_HOOKS_H_
