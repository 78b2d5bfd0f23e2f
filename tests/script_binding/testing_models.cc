// Test hooks of the model file manager, exported as `testing.models`:
//
//   setPublisherKey(hex)   the model publisher key (130 hexadecimal
//                          characters: the uncompressed P-256 point); ""
//                          restores the built-in key
//   archiveName(id)        the archive name of model |id| in the model table
//                          ("" for an id outside it)
//   encipherFile(plain, out, keySet)
//                          writes the file |plain| enciphered as stored
//                          network files are (keySet 0 for a param file, 1
//                          for a weight file) to |out|; true on success
#include <node_api.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"
#include "tests/script_binding/testing_exports.h"

namespace script {
namespace {

napi_value SetPublisherKey(const NapiCallbackInfo& info) {
  const std::string hex = info[0].As<NapiString>().Utf8Value();
  if (hex.empty()) {
    SetModelPublisherKey(DefaultModelPublisherKey());
    return nullptr;
  }
  std::string key;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    key.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  SetModelPublisherKey(key);
  return nullptr;
}

napi_value ArchiveName(const NapiCallbackInfo& info) {
  const int32_t id = info[0].As<NapiNumber>().Int32Value();
  return NapiString::New(info.Env(), GetModelFileDefines()->GetModelFileInfo(id, 0).archive_name);
}

napi_value EncipherFile(const NapiCallbackInfo& info) {
  const std::string plain_path = info[0].As<NapiString>().Utf8Value();
  const std::string out_path = info[1].As<NapiString>().Utf8Value();
  const int key_set = info[2].As<NapiNumber>().Int32Value();
  std::ifstream in(plain_path, std::ios::binary);
  const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cipher;
  bool ok = in.good() || in.eof();
  ok = ok && mirava::vexa::decrypt_model_buffer(1, plain, cipher, key_set) == 1;
  if (ok) {
    std::ofstream out(out_path, std::ios::binary);
    out << cipher;
    ok = out.good();
  }
  return NapiBoolean::New(info.Env(), ok);
}

void Init(napi_env env, napi_value exports) {
  const NapiObject models = NapiObject::New(env);
  models.SetNamedProperty("setPublisherKey",
                          NapiFunction::New(env, "setPublisherKey", &SetPublisherKey, nullptr));
  models.SetNamedProperty("archiveName",
                          NapiFunction::New(env, "archiveName", &ArchiveName, nullptr));
  models.SetNamedProperty("encipherFile",
                          NapiFunction::New(env, "encipherFile", &EncipherFile, nullptr));
  ExportTestingHooks(env, exports, "models", models);
}

[[maybe_unused]] const bool kRegistered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
