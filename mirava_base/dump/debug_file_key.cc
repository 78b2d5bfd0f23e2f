/*
 * Holds one process-wide key text behind a lock: a built-in default and an override that replaces
 * it while not empty.
 */
#include "mirava_base/dump/debug_file_key.h"

#include "base/synchronization/lock.h"

namespace mirava {

const char kDefaultDebugFilePublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCadV1FXkC6JbE4iUx+sVyauNxF\n"
    "UzSakooyHjoU0lzSj7GeRe7sCmSMsEX4NSe2tOK2GLxKMcOB6wwt4hfnUO/NAndU\n"
    "Wids8m6AVn9fM+vRQ7XaU9AtGCh94xARMwkPMh3a2WT/CK0X6EWH2+xw2UJHDr3e\n"
    "8znrOkz0/gyNmCEJDQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

namespace {

// Allocated once and never deleted, so the lock stays usable while static objects are destroyed at
// exit.
base::Lock& KeyLock() {
  static base::Lock* lock = new base::Lock();
  return *lock;
}

// Guarded by KeyLock(); empty means the default.
std::string& OverrideKey() {
  static std::string* key = new std::string();
  return *key;
}

}  // namespace

std::string DebugFileKey::GetPublicKeyPem() {
  base::AutoLock hold(KeyLock());
  // The test and the copy happen under one lock, so a concurrent SetPublicKeyPem cannot come
  // between them.
  return OverrideKey().empty() ? std::string(kDefaultDebugFilePublicKeyPem) : OverrideKey();
}

void DebugFileKey::SetPublicKeyPem(const std::string& pem) {
  base::AutoLock hold(KeyLock());
  OverrideKey() = pem;
}

}  // namespace mirava
