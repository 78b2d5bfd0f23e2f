// Decoding a downloaded model's sign.dat and checking its signature. What
// decodes has a file entry; written again field by field it decodes to the
// same content and the same signed digest; names the verifier would open
// stay inside the folder.
#include <string>

#include "fuzz/fuzz_target.h"
#include "mirava_base/storage/output_proto_wire_message.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"

MIRAVA_FUZZ_TARGET(model_signature) {
  ModelSignature signature;
  if (!DecodeModelSignature(data, size, &signature))
    return 0;
  FUZZ_CHECK(!signature.files.empty());
  const std::string digest = ModelSignedDigest(signature);
  FUZZ_CHECK(digest.size() == 20);
  // Signed by nobody: the built-in key never accepts fuzzed bytes.
  FUZZ_CHECK(!VerifyModelSignature(DefaultModelPublisherKey(), digest, signature.signature));
  for (const ModelSignature::FileEntry& entry : signature.files) {
    if (IsSafeModelFileName(entry.name)) {
      FUZZ_CHECK(entry.name[0] != '/');
      FUZZ_CHECK(entry.name.find("/../") == std::string::npos);
      FUZZ_CHECK(entry.name.compare(0, 3, "../") != 0);
    }
  }

  mirava::RefPtr<mirava::ProtoWireMessage> out = mirava::MakeOutputProtoWireMessage();
  out->AddBytes(1, signature.signature.data(), signature.signature.size());
  for (const ModelSignature::FileEntry& entry : signature.files) {
    mirava::RefPtr<mirava::ProtoWireMessage> nested = out->AddMessage(2);
    nested->AddBytes(1, entry.name.data(), entry.name.size());
    nested->AddBytes(2, entry.digest.data(), entry.digest.size());
  }
  out->AddBytes(3, signature.version.data(), signature.version.size());
  std::string bytes(out->ByteSize(), '\0');
  FUZZ_CHECK(out->Serialize(&bytes[0], bytes.size()));
  ModelSignature again;
  FUZZ_CHECK(
      DecodeModelSignature(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &again));
  FUZZ_CHECK(again.signature == signature.signature);
  FUZZ_CHECK(again.version == signature.version);
  FUZZ_CHECK(again.files.size() == signature.files.size());
  for (size_t i = 0; i < again.files.size(); ++i) {
    FUZZ_CHECK(again.files[i].name == signature.files[i].name);
    FUZZ_CHECK(again.files[i].digest == signature.files[i].digest);
  }
  FUZZ_CHECK(ModelSignedDigest(again) == digest);
  return 0;
}
