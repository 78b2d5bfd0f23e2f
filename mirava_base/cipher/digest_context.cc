/*
 * Streams data through an EVP digest context and refuses calls made out of order. The SHA-1 and
 * MD5 entry points only choose an algorithm and forward to one shared Init, Update and Final. Init
 * records the algorithm, Update and Final compare against it, and Final clears it, so every digest
 * has to begin with an Init of the same algorithm.
 */
#include "mirava_base/cipher/digest_context.h"

#include <openssl/evp.h>

namespace mirava {

struct DigestContext {
  EVP_MD_CTX* md_context = nullptr;
  // The algorithm Init prepared the context for; null before Init and after
  // Final, so that a stray Update or Final is refused instead of silently
  // hashing into a finished context.
  const EVP_MD* prepared_for = nullptr;
};

namespace {

DigestContext* CreateContext() {
  EVP_MD_CTX* md_context = EVP_MD_CTX_new();
  if (!md_context)
    return nullptr;
  DigestContext* context = new DigestContext;
  context->md_context = md_context;
  return context;
}

bool Init(DigestContext* context, const EVP_MD* algorithm) {
  if (!context)
    return false;
  // Cleared first so that a failed init leaves the context refusing Update and Final, even if it
  // was prepared before.
  context->prepared_for = nullptr;
  if (EVP_DigestInit_ex(context->md_context, algorithm, nullptr) != 1)
    return false;
  context->prepared_for = algorithm;
  return true;
}

bool Update(DigestContext* context, const EVP_MD* algorithm, const void* data, size_t length) {
  // A null record matches neither algorithm, and a context prepared by Sha1Init is refused by
  // Md5Update.
  if (!context || context->prepared_for != algorithm)
    return false;
  // Nothing is read from |data| here, so an empty chunk may come with a null pointer.
  if (length == 0)
    return true;
  return EVP_DigestUpdate(context->md_context, data, length) == 1;
}

bool Final(DigestContext* context, const EVP_MD* algorithm, uint8_t* digest) {
  if (!context || context->prepared_for != algorithm)
    return false;
  context->prepared_for = nullptr;
  return EVP_DigestFinal_ex(context->md_context, digest, nullptr) == 1;
}

}  // namespace

DigestContext* CreateSha1Context() {
  return CreateContext();
}

DigestContext* CreateMd5Context() {
  return CreateContext();
}

bool Sha1Init(DigestContext* context) {
  return Init(context, EVP_sha1());
}

bool Sha1Update(DigestContext* context, const void* data, size_t length) {
  return Update(context, EVP_sha1(), data, length);
}

bool Sha1Final(DigestContext* context, uint8_t* digest) {
  return Final(context, EVP_sha1(), digest);
}

bool Md5Init(DigestContext* context) {
  return Init(context, EVP_md5());
}

bool Md5Update(DigestContext* context, const void* data, size_t length) {
  return Update(context, EVP_md5(), data, length);
}

bool Md5Final(DigestContext* context, uint8_t* digest) {
  return Final(context, EVP_md5(), digest);
}

void FreeDigestContext(DigestContext** context) {
  if (!context || !*context)
    return;
  EVP_MD_CTX_free((*context)->md_context);
  delete *context;
  *context = nullptr;
}

}  // namespace mirava
