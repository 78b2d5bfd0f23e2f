/*
 * Tests how a recognition request is put together: endpoint settings, host choice, query string,
 * path, headers and the form of the query meant for logs. MakeParams and MakeInputs supply fixed
 * values, including the time and nonce, so whole strings can be compared exactly.
 * BuildRecognitionRequest joins the pieces that the smaller tests check alone, namely escaping,
 * host choice, key order and merging of extra parameters. The log form must keep enough of the
 * query to be useful while masking the signature and the values of extras. The last test fixes
 * which error codes are worth a retry.
 */
#include "sdk/sonaric/asr/realtime_asr_protocol.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"

namespace sonaric {
namespace {

// The signature and voice id contain characters that need escaping, so a missing UrlEncode shows
// up in the expected strings. The application id is one that selects the primary host.
RealtimeASRParams MakeParams() {
  RealtimeASRParams params;
  params.sdkAppId = "1400000001";
  params.userSig = "sig+/=secret value";
  params.voiceId = "voice 1";
  params.sourceLanguage = "zh";
  return params;
}

RecognitionRequestInputs MakeInputs() {
  RecognitionRequestInputs inputs;
  inputs.timestamp_s = 1700000000;
  inputs.nonce = 42;
  inputs.sdk_version = "13.6.0.243";
  return inputs;
}

// The service is on port 443 unless a setting within 1-65535 names another.
TEST(RealtimeASRProtocolTest, EndpointSettingsKeepPort443ByDefault) {
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  struct Case {
    std::optional<int64_t> setting;
    int32_t port;
  };
  // 0 and 65536 lie just outside the accepted range. They fall back to 443 and are not clamped to
  // the nearest valid port.
  const Case kCases[] = {{std::nullopt, 443}, {8443, 8443}, {0, 443}, {65536, 443}};
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.setting ? std::to_string(*test_case.setting) : "unset");
    center->SetInt(kPortConfigKey, test_case.setting, 0, std::nullopt);
    const RecognitionEndpoints endpoints = ReadRecognitionEndpoints();
    EXPECT_EQ(test_case.port, endpoints.port);
    EXPECT_EQ(kPrimaryRecognitionHost, endpoints.primary_host);
    EXPECT_EQ(kInternationalRecognitionHost, endpoints.international_host);
    EXPECT_EQ("", endpoints.ca_bundle_path);
  }
  // The config center is shared by the whole process, so the setting is removed again for the
  // tests that follow. The checks above are EXPECTs, which don't return early and skip this.
  center->SetInt(kPortConfigKey, std::nullopt, 0, std::nullopt);
}

TEST(RealtimeASRProtocolTest, UrlEncodeKeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ("aZ09-._~", UrlEncode("aZ09-._~"));
  EXPECT_EQ("a%20b%2B%2F%3D%26%0D%0A", UrlEncode("a b+/=&\r\n"));
  // Escaping works byte by byte, so the invalid UTF-8 byte FF is escaped like the others. The
  // explicit length 5 is needed because the string would otherwise end at its zero byte.
  EXPECT_EQ("%E4%BD%A0%FF%00", UrlEncode(std::string("\xE4\xBD\xA0\xFF\x00", 5)));
}

TEST(RealtimeASRProtocolTest, SplitQueryStringKeepsOrderAndDuplicates) {
  // Empty pieces between or after "&" are skipped, a key without "=" gets an empty value, and just
  // the first "=" splits, so "a=2=3" has the value "2=3".
  const auto pairs = SplitQueryString("a=1&&b&a=2=3&");
  ASSERT_EQ(3u, pairs.size());
  EXPECT_EQ(std::make_pair(std::string("a"), std::string("1")), pairs[0]);
  EXPECT_EQ(std::make_pair(std::string("b"), std::string("")), pairs[1]);
  EXPECT_EQ(std::make_pair(std::string("a"), std::string("2=3")), pairs[2]);
  EXPECT_TRUE(SplitQueryString("").empty());
}

TEST(RealtimeASRProtocolTest, HostFollowsTheApplicationId) {
  struct Case {
    const char* id;
    bool primary;
  };
  // The primary host takes decimal ids from 1400000000 up to 4294967295, the largest 32-bit
  // unsigned value, with an optional plus sign. A number outside that range, a stray letter, a
  // leading space, a minus sign or an empty id leads to the international host instead of an
  // error.
  const Case kCases[] = {
      {"1400000000", true},   {"+1400000000", true}, {"4294967295", true},
      {"1399999999", false},  {"4294967296", false}, {"14000000a0", false},
      {" 1400000000", false}, {"", false},           {"-1400000000", false},
  };
  RecognitionRequestInputs inputs = MakeInputs();
  inputs.endpoints.primary_host = "primary.test";
  inputs.endpoints.international_host = "intl.test";
  inputs.endpoints.port = 8443;
  for (const Case& c : kCases) {
    EXPECT_EQ(c.primary, UsesPrimaryRecognitionHost(c.id)) << c.id;
    RealtimeASRParams params = MakeParams();
    params.sdkAppId = c.id;
    const RecognitionRequest request = BuildRecognitionRequest(params, inputs);
    EXPECT_EQ(c.primary ? "primary.test" : "intl.test", request.host) << c.id;
    EXPECT_EQ(8443, request.port);
  }
}

TEST(RealtimeASRProtocolTest, QueryHasTheServiceKeyOrder) {
  // Starts with the opposite of the expected result, so the check below fails if the call doesn't
  // write it.
  bool word_info = true;
  // The expiry is the timestamp plus one day: 1700000000 + 86400 = 1700086400.
  EXPECT_EQ(
      "platform=virazavi&version=13.6.0.243&secretid=1400000001&timestamp=1700000000"
      "&expired=1700086400&nonce=42&signature=sig%2B%2F%3Dsecret%20value&voice_format=1"
      "&voice_id=voice%201&language=zh&engine_model_type=bigmodel&needvad=1",
      BuildRequestParams(MakeParams(), MakeInputs(), &word_info));
  EXPECT_FALSE(word_info);

  RealtimeASRParams no_language = MakeParams();
  // An empty language drops the whole pair instead of sending "language=" without a value.
  no_language.sourceLanguage.clear();
  RecognitionRequestInputs with_words = MakeInputs();
  with_words.word_info = true;
  const std::string query = BuildRequestParams(no_language, with_words, &word_info);
  EXPECT_EQ(std::string::npos, query.find("language="));
  EXPECT_EQ("&voice_id=voice%201&engine_model_type=bigmodel&needvad=1&word_info=1",
            query.substr(query.find("&voice_id=")));
  EXPECT_TRUE(word_info);
}

TEST(RealtimeASRProtocolTest, ExtraParamsOverrideUnprotectedKeysOnly) {
  EXPECT_EQ("a=1", MergeExtraRequestParams("a=1", ""));
  // An overridden key keeps its place, so needvad stays where it was, while the new key foo goes
  // to the end with its value escaped. The nonce is protected: the extra value 1 is ignored and 7
  // stays.
  EXPECT_EQ(
      "platform=virazavi&nonce=7&engine_model_type=bigmodel&needvad=0&foo=a%20b",
      MergeExtraRequestParams("platform=virazavi&nonce=7&engine_model_type=bigmodel&needvad=1",
                              "needvad=0&foo=a b&nonce=1"));
  // The signature cannot be replaced (nor leaked into the query twice).
  EXPECT_EQ("signature=s&x=1", MergeExtraRequestParams("signature=s", "signature=evil&x=1"));
}

TEST(RealtimeASRProtocolTest, RequestEncodesThePathAndHidesTheSignatureFromLogs) {
  RealtimeASRParams params = MakeParams();
  // An id with a space, a line break and slashes, to show that it can't end the request line or
  // add a path segment. As it isn't a plain number, the international host is chosen.
  params.sdkAppId = "1400000001 HTTP/1.1\r\nHost: evil/../x";
  const RecognitionRequest request = BuildRecognitionRequest(params, MakeInputs());
  EXPECT_EQ(kInternationalRecognitionHost, request.host);
  EXPECT_EQ(443, request.port);
  EXPECT_TRUE(request.use_ssl);
  // Slashes are escaped along with the space, CR and LF, so the id remains a single path segment;
  // the dots are unreserved and stay.
  EXPECT_EQ("/asr/v2/1400000001%20HTTP%2F1.1%0D%0AHost%3A%20evil%2F..%2Fx", request.path);
  // Control bytes cannot start a header of their own.
  EXPECT_EQ("1400000001 HTTP/1.1Host: evil/../x", request.headers.at("X-PLIX-SdkAppId"));
  EXPECT_EQ(params.userSig, request.headers.at("X-PLIX-UserSig"));

  EXPECT_NE(std::string::npos, request.query.find("signature=sig%2B"));
  EXPECT_EQ(std::string::npos, request.loggable_query.find("sig%2B"));
  EXPECT_NE(std::string::npos, request.loggable_query.find("&signature=***&voice_format=1"));
  // Up to the signature both forms must be identical, so that masking doesn't disturb the pairs
  // before it.
  EXPECT_EQ(request.query.substr(0, request.query.find("&signature=")),
            request.loggable_query.substr(0, request.loggable_query.find("&signature=")));
}

TEST(RealtimeASRProtocolTest, ExtraParameterValuesStayOutOfLogs) {
  // Extras may carry credentials of the application's: keys only, also
  // where an extra replaces a built-in pair.
  RecognitionRequestInputs inputs = MakeInputs();
  // Covers three kinds of extra: a new key, one that replaces a built-in pair, and one without a
  // value, which is logged as "flag=***" too.
  inputs.extra_request_params = "token=tok-secret&needvad=0&flag";
  const RecognitionRequest request = BuildRecognitionRequest(MakeParams(), inputs);
  EXPECT_NE(std::string::npos, request.query.find("&token=tok-secret"));
  EXPECT_EQ(std::string::npos, request.loggable_query.find("tok-secret"));
  // In the log the built-in needvad pair is gone and the extras follow in their own order, so
  // token comes before needvad.
  const std::string tail = "&engine_model_type=bigmodel&token=***&needvad=***&flag=***";
  // Must hold before the subtraction below, which would otherwise wrap around and make substr
  // throw.
  ASSERT_GE(request.loggable_query.size(), tail.size());
  EXPECT_EQ(tail, request.loggable_query.substr(request.loggable_query.size() - tail.size()));
  EXPECT_EQ("token=***&needvad=***&flag=***", QueryKeysForLog(inputs.extra_request_params));
  EXPECT_EQ("", QueryKeysForLog(""));
}

TEST(RealtimeASRProtocolTest, InputsNowAreInRange) {
  const RecognitionRequestInputs inputs = MakeRequestInputsNow("x=1", true);
  EXPECT_GT(inputs.timestamp_s, 1600000000);  // seconds, not ms or us
  // A time in milliseconds would be about 1700000000000 and exceed this bound.
  EXPECT_LT(inputs.timestamp_s, 100000000000);
  EXPECT_GE(inputs.nonce, 1);
  EXPECT_LE(inputs.nonce, 1000000000);
  EXPECT_FALSE(inputs.sdk_version.empty());
  EXPECT_EQ("x=1", inputs.extra_request_params);
  EXPECT_TRUE(inputs.word_info);
}

TEST(RealtimeASRProtocolTest, RetryableCodes) {
  // The retryable codes form a list, not a range: 3003 lies between two of them and isn't one.
  // 3004 is also what ParseResponse reports for text it can't parse, so a garbled message counts
  // as retryable, while -1, its code for a missing or non-numeric "code", doesn't.
  for (int32_t code : {3001, 3002, 3004, 4000, 4008, 5000, 5001, 5002})
    EXPECT_TRUE(IsRetryableError(code)) << code;
  for (int32_t code : {-1, 0, 3003, 4001, 4002, 5003})
    EXPECT_FALSE(IsRetryableError(code)) << code;
}

}  // namespace
}  // namespace sonaric
