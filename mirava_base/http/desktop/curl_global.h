// libcurl's process-wide set-up, shared by every user of libcurl in the SDK
// (the HTTP client, the SSE client of online synthesis).
//
// Threads: any thread; the set-up runs once, the first caller doing it.
// It is never torn down: tearing it down while another client may start is
// not safe.
#ifndef MIRAVA_BASE_HTTP_DESKTOP_CURL_GLOBAL_H_
#define MIRAVA_BASE_HTTP_DESKTOP_CURL_GLOBAL_H_

namespace mirava {

void InitCurlOnce();

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_DESKTOP_CURL_GLOBAL_H_
