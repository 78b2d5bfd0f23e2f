#include "mirava_base/http/http_request_decorator.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "mirava_base/config_center/base_config.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"

namespace mirava {
namespace {

// The environment and the configuration centre are process-wide: the cases
// run in one test, in this order.
TEST(HttpRequestDecoratorTest, RewritesForTheProxyEnvironmentAndTheGlobalUserAgent) {
  HttpRequest request;
  request.url = "https://api.example.test:8443/p/q?x=1#frag";
  request.method = "GET";
  request.headers = {{"User-Agent", "caller/1"}, {"X-Keep", "kept"}};

  // Nothing configured: sent as it is.
  EXPECT_FALSE(DecorateRequest(request).has_value());

  // A global User-Agent replaces the caller's, and only that.
  const char* key = BaseConfig::GetInstance()->KeyName(BaseConfig::kHttpClientGlobalUserAgent);
  ConfigCenter::GetInstance()->Set(key, std::string("mirava-agent/2"), 2, std::nullopt);
  std::optional<HttpRequest> decorated = DecorateRequest(request);
  ASSERT_TRUE(decorated.has_value());
  EXPECT_EQ(decorated->url, request.url);
  EXPECT_EQ(decorated->headers, (std::map<std::string, std::string>{
                                    {"User-Agent", "mirava-agent/2"}, {"X-Keep", "kept"}}));
  ConfigCenter::GetInstance()->Remove(key, 2);

  // A proxy environment without an application id changes nothing.
  ASSERT_EQ(
      PlixEnvConfigImpl::GetInstance()->SwitchEnvByAPI(
          1400000001, R"({"proxy_env": {"domain": "https://relay.example.test", "sdk_appid": 0}})"),
      0);
  EXPECT_FALSE(DecorateRequest(request).has_value());

  ASSERT_EQ(PlixEnvConfigImpl::GetInstance()->SwitchEnvByAPI(
                1400000002,
                R"({"proxy_env": {"domain": "https://relay.example.test", "sdk_appid": 1400123}})"),
            0);
  decorated = DecorateRequest(request);
  ASSERT_TRUE(decorated.has_value());
  // Path, query and fragment go along; host and port are the domain's.
  EXPECT_EQ(decorated->url, "https://relay.example.test/p/q?x=1#frag");
  EXPECT_EQ(decorated->headers["X-Plix-Real-Host"], "api.example.test");
  EXPECT_EQ(decorated->headers["X-Plix-Sdkappid"], "1400123");
  EXPECT_EQ(decorated->headers["User-Agent"], "caller/1");
  EXPECT_EQ(decorated->method, "GET");

  request.url = "https://api.example.test";
  decorated = DecorateRequest(request);
  ASSERT_TRUE(decorated.has_value());
  EXPECT_EQ(decorated->url, "https://relay.example.test");
}

}  // namespace
}  // namespace mirava
