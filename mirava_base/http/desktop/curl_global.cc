/*
 * Runs libcurl's global set-up through a function-local static, whose initializer runs once.
 */
#include "mirava_base/http/desktop/curl_global.h"

#include <curl/curl.h>

namespace mirava {

void InitCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
  (void)result;
}

}  // namespace mirava
