// HttpCurlTransfer: one started request of an HttpClientCurl: its libcurl
// easy handle with the options of the client's settings and of the request,
// and the state libcurl's callbacks fill while it runs.
//
// Threads: made, configured, driven and destroyed by the engine's loop
// thread under the engine lock. Other threads touch it only under that lock
// too (Cancel, Pause, Resume, SetMaxRecvSpeed), while the loop waits
// without it, so libcurl is never called on it from two threads at once.
// libcurl's callbacks run inside curl_multi_perform, or inside the
// curl_easy_pause of a resume, with the engine lock held.
#ifndef MIRAVA_BASE_HTTP_DESKTOP_INTERNAL_HTTP_CURL_TRANSFER_H_
#define MIRAVA_BASE_HTTP_DESKTOP_INTERNAL_HTTP_CURL_TRANSFER_H_

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "base/files/file.h"
#include "base/memory/byte_buffer.h"
#include "mirava_base/http/desktop/http_request_record.h"
#include "mirava_base/http/http_client_config.h"
#include "net/base/ip_endpoint.h"

namespace mirava {

class HttpClientCurl;

// Splits one received header line, "Name: value" with its line end, into the
// name (up to the first colon) and the value (blanks after the colon and the
// line end removed). False, with nothing written, for a line without a colon
// or with an empty name.
bool SplitHeaderLine(const char* line, size_t length, std::string* name, std::string* value);

class HttpCurlTransfer {
 public:
  // Makes the easy handle with the options of |config|. |engine| owns the
  // transfer.
  HttpCurlTransfer(HttpClientCurl* engine, const HttpClientConfig& config);
  // Frees the easy handle; the engine has removed it from its multi handle.
  ~HttpCurlTransfer();

  HttpCurlTransfer(const HttpCurlTransfer&) = delete;
  HttpCurlTransfer& operator=(const HttpCurlTransfer&) = delete;

  // Sets the options of |record| (URL, headers, method, body or upload,
  // proxy) and keeps the record.
  void ApplyRequest(HttpRequestRecord record);

  CURL* easy() const { return easy_; }
  const HttpRequestRecord& record() const { return record_; }
  int64_t id() const { return record_.id; }

  bool cancelled() const { return cancelled_; }
  void Cancel() { cancelled_ = true; }
  // Stops receiving; a second pause while paused does nothing.
  void Pause();
  // Receives again. libcurl may deliver held data from inside this call.
  void Resume();
  // A new receive speed cap, in bytes per second (above 0).
  void SetMaxRecvSpeed(int32_t bytes_per_second);

  // True when the upload file could not be opened or read: the transfer's
  // failure is then a read error, whatever libcurl reported.
  bool upload_read_failed() const { return upload_read_failed_; }

  // What finishing moves into the response.
  std::map<std::string, std::string> TakeHeaders();
  base::ByteBuffer TakeBody();
  int64_t ResponseStatus() const;
  net::IPEndPoint RemoteEndpoint() const;

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* user);
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static size_t OnRead(char* buffer, size_t size, size_t count, void* user);
  static int OnProgress(void* user,
                        curl_off_t download_total,
                        curl_off_t downloaded,
                        curl_off_t upload_total,
                        curl_off_t uploaded);
  static int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* user);

  void HandleHeaderLine(const char* line, size_t length);
  void EndHeaderBlock();
  void EnableProgress();
  void SetupMultipart();
  void SetupFileUpload();

  HttpClientCurl* const engine_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  HttpRequestRecord record_;
  // Headers of the current response header block.
  std::map<std::string, std::string> received_headers_;
  bool cancelled_ = false;
  bool uses_configured_socks5_ = false;
  // The easy handle is paused for receiving.
  bool paused_ = false;
  // Buffered requests only.
  base::ByteBuffer body_;
  // The file of a plain file upload.
  base::File upload_file_;
  bool upload_read_failed_ = false;
  // Trust settings, kept for the proxy options that depend on the request.
  std::string ca_bundle_path_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_DESKTOP_INTERNAL_HTTP_CURL_TRANSFER_H_
