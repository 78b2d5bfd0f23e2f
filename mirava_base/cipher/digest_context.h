// Incremental MD5 and SHA-1 digests over the crypto library's digest
// contexts, for callers that hash large files chunk by chunk.
//
//   DigestContext* context = CreateSha1Context();
//   Sha1Init(context);
//   Sha1Update(context, chunk, chunk_size);   // as often as needed
//   uint8_t digest[kSha1DigestLength];
//   Sha1Final(context, digest);
//   FreeDigestContext(&context);              // |context| is null afterwards
//
// Ownership: the caller owns a created context and frees it with
// FreeDigestContext. A context is reusable: Init starts a new digest.
//
// Threads: one context is used by one thread at a time; distinct contexts
// are independent.
//
// Errors: the create functions answer null when memory is short; Init,
// Update and Final answer false when given a null context or when the
// library fails. Update and Final need a context that Init of the same
// algorithm prepared (a programming error otherwise, answered with false).
#ifndef MIRAVA_BASE_CIPHER_DIGEST_CONTEXT_H_
#define MIRAVA_BASE_CIPHER_DIGEST_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

namespace mirava {

constexpr size_t kSha1DigestLength = 20;
constexpr size_t kMd5DigestLength = 16;

// Opaque: the library's context plus the algorithm it was prepared for.
struct DigestContext;

// A new context, not yet initialised.
DigestContext* CreateSha1Context();
DigestContext* CreateMd5Context();

bool Sha1Init(DigestContext* context);
bool Sha1Update(DigestContext* context, const void* data, size_t length);
// Writes kSha1DigestLength bytes to |digest|. The context needs Init again
// before the next digest.
bool Sha1Final(DigestContext* context, uint8_t* digest);

bool Md5Init(DigestContext* context);
bool Md5Update(DigestContext* context, const void* data, size_t length);
// Writes kMd5DigestLength bytes to |digest|.
bool Md5Final(DigestContext* context, uint8_t* digest);

// Frees |*context| and sets it to null; a null holder or a holder that holds
// null is left alone.
void FreeDigestContext(DigestContext** context);

}  // namespace mirava

#endif  // MIRAVA_BASE_CIPHER_DIGEST_CONTEXT_H_
