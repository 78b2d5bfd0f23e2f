/*
 * Turns a client's settings and one request into libcurl options, and turns libcurl's callbacks
 * into collected data or events for the engine. The constructor sets what holds for the whole
 * client; ApplyRequest must follow, because its proxy step depends on the SOCKS5 choice made
 * there. While the transfer runs, header lines gather in received_headers_ until a blank line
 * closes the block. Body bytes then go into body_ for buffered requests, or to the engine chunk by
 * chunk for streaming ones. What is still held at the end is moved out by the Take methods.
 */
#include "mirava_base/http/desktop/internal/http_curl_transfer.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/files/file_path.h"
#include "base/strings/string_util.h"
#include "mirava_base/http/desktop/http_client_curl.h"
#include "mirava_base/http/http_error_codes.h"
#include "mirava_base/logger/log_printf.h"
#include "net/base/ip_address.h"

namespace mirava {

namespace {

// The keep-alive idle time never goes below this, in seconds.
constexpr long kMinKeepAliveIdleSeconds = 120;
constexpr long kKeepAliveIntervalSeconds = 10;
constexpr long kMaxRedirects = 20;
// Only HTTP is spoken, also after a redirect: other schemes (file, ftp, ...)
// end with 1009.
constexpr char kAllowedProtocols[] = "http,https";
// The progress function's answer that lets the transfer go on. (libcurl's
// CURL_PROGRESSFUNC_CONTINUE would also run its own meter, which prints to
// the process's stderr.)
constexpr int kContinueWithoutMeter = 0;

// libcurl copies string options, so |value| need not outlive the call.
void SetStringOption(CURL* easy, CURLoption option, const std::string& value) {
  curl_easy_setopt(easy, option, value.c_str());
}

}  // namespace

bool SplitHeaderLine(const char* line, size_t length, std::string* name, std::string* value) {
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
    --length;
  const void* colon = memchr(line, ':', length);
  if (!colon)
    return false;
  const size_t name_length = static_cast<const char*>(colon) - line;
  if (name_length == 0)
    return false;
  size_t value_begin = name_length + 1;
  // Bounded by the trimmed length: "X:" gives an empty value and still counts as a header.
  while (value_begin < length && (line[value_begin] == ' ' || line[value_begin] == '\t'))
    ++value_begin;
  name->assign(line, name_length);
  value->assign(line + value_begin, length - value_begin);
  return true;
}

HttpCurlTransfer::HttpCurlTransfer(HttpClientCurl* engine, const HttpClientConfig& config)
    : engine_(engine), easy_(curl_easy_init()), ca_bundle_path_(config.ca_bundle_path) {
  // Peers and host names are verified, for servers and for HTTPS proxies,
  // against the configured bundle alone or else the system's trust store.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!ca_bundle_path_.empty()) {
    SetStringOption(easy_, CURLOPT_CAINFO, ca_bundle_path_);
    // Clears libcurl's default certificate directory, which would otherwise remain a second source
    // of trust beside the bundle.
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    SetStringOption(easy_, CURLOPT_PROXY_CAINFO, ca_bundle_path_);
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, nullptr);
  }
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);

  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout_ms));
  // 0 means no limit on the whole transfer, so a long download may run on as long as it keeps
  // moving; the low-speed options below end a stalled one.
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  if (config.keep_alive) {
    // Whole seconds, with the minimum applied below: 10000 ms gives 10 and so an idle time of 120
    // s, while 300000 ms gives 300 s.
    const long stall_seconds = config.stall_timeout_ms / 1000;
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(
        easy_, CURLOPT_TCP_KEEPIDLE,
        stall_seconds > kMinKeepAliveIdleSeconds ? stall_seconds : kMinKeepAliveIdleSeconds);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  } else {
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 0L);
  }
  if (config.max_recv_speed > 0) {
    curl_easy_setopt(easy_, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(config.max_recv_speed));
  }

  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpCurlTransfer::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpCurlTransfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  // The answer of an HTTPS proxy's CONNECT is not the server's response.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // A configured SOCKS5 proxy takes precedence over the record's own choice: the flag set here
  // makes ApplyRequest return before it touches the proxy options.
  if (!config.socks5_host.empty()) {
    SetStringOption(easy_, CURLOPT_PROXY, config.socks5_host);
    curl_easy_setopt(easy_, CURLOPT_PROXYPORT, static_cast<long>(config.socks5_port));
    curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
    uses_configured_socks5_ = true;
    if (!config.socks5_user.empty()) {
      SetStringOption(easy_, CURLOPT_PROXYUSERNAME, config.socks5_user);
      SetStringOption(easy_, CURLOPT_PROXYPASSWORD, config.socks5_password);
    }
  }

  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  // Limit and time work as a pair: less than 1 byte per second throughout the time ends the
  // transfer as timed out. The division rounds down, so 10999 ms gives 10 s; below 1000 ms it
  // gives 0, which turns the check off in libcurl.
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(config.stall_timeout_ms / 1000));

  if (config.verbose != 0) {
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &HttpCurlTransfer::OnDebug);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
  }
  // This platform names no network interface for any type, so nothing is
  // bound (CURLOPT_INTERFACE stays unset).
}

HttpCurlTransfer::~HttpCurlTransfer() {
  // A paused handle is freed as it is: resuming it could run the write
  // function on a transfer that is going away.
  curl_easy_cleanup(easy_);
  // Freed only after the easy handle, which refers to the header list and the mime parts without
  // owning them.
  curl_slist_free_all(header_list_);
  curl_mime_free(mime_);
}

// Meant to run once per transfer, before it starts: headers are appended to header_list_, so a
// second call would add to the first one's. The body form depends on what the record holds: a file
// path with fields gives multipart, a body is sent from memory, and a path alone is a plain file
// upload.
void HttpCurlTransfer::ApplyRequest(HttpRequestRecord record) {
  record_ = std::move(record);
  SetStringOption(easy_, CURLOPT_URL, record_.url);

  for (const auto& header : record_.headers) {
    const std::string line = header.first + ": " + header.second;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

  if (!record_.upload_file_path.empty() && !record_.multipart_fields.empty())
    SetupMultipart();

  // Replaces only the method word on the request line. Whether and how a body is sent still
  // follows from the mime, post or upload options.
  SetStringOption(easy_, CURLOPT_CUSTOMREQUEST, record_.method);
  // A custom "HEAD" alone would leave libcurl waiting for a body the server
  // never sends.
  if (record_.method == "HEAD")
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);

  if (!record_.body.empty()) {
    // The size must be set before the copy on the next statement: libcurl then copies exactly that
    // many bytes, so a body holding zero bytes is sent whole.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(record_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, record_.body.data());
  }

  if (!record_.upload_file_path.empty() && record_.body.empty() &&
      record_.multipart_fields.empty()) {
    SetupFileUpload();
  }

  // Noted in the record because the record, not the transfer, travels on with the engine's events.
  record_.uses_configured_socks5 = uses_configured_socks5_;
  if (uses_configured_socks5_)
    return;
  const HttpProxyChoice& proxy = record_.proxy;
  if (proxy.host.empty() || proxy.host == kHttpProxyDirectHost) {
    // Direct means direct: no proxy from the process environment either.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    return;
  }
  // Host and port go in one string: "proxy.test" and 8080 become "proxy.test:8080". With a scheme
  // other than the two below, the proxy type stays at libcurl's default, HTTP.
  SetStringOption(easy_, CURLOPT_PROXY, proxy.host + ":" + std::to_string(proxy.port));
  if (proxy.scheme == "https")
    curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTPS));
  else if (proxy.scheme == "http")
    curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
}

// Adds the text fields first and the file last, in a part named "file". libcurl opens and reads
// that file itself, so OnRead and upload_file_ play no role here.
void HttpCurlTransfer::SetupMultipart() {
  mime_ = curl_mime_init(easy_);
  for (const auto& field : record_.multipart_fields) {
    curl_mimepart* part = curl_mime_addpart(mime_);
    curl_mime_name(part, field.first.c_str());
    // The length is taken up to the first zero byte, so fields are treated as text.
    curl_mime_data(part, field.second.c_str(), CURL_ZERO_TERMINATED);
  }
  curl_mimepart* file_part = curl_mime_addpart(mime_);
  curl_mime_name(file_part, "file");
  // An unreadable file is noted now, so that the failure can be reported as a read error later.
  if (curl_mime_filedata(file_part, record_.upload_file_path.c_str()) != CURLE_OK)
    upload_read_failed_ = true;
  // The server is told only the last path component: "/tmp/a.txt" is sent as "a.txt".
  const std::string file_name = base::FilePath(record_.upload_file_path).BaseName().value();
  curl_mime_filename(file_part, file_name.c_str());
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
  EnableProgress();
}

// Opens the file here and lets OnRead feed it to libcurl. When opening fails, the size stays -1
// (unknown to libcurl) and OnRead aborts the upload at its first call.
void HttpCurlTransfer::SetupFileUpload() {
  upload_file_.Initialize(base::FilePath(record_.upload_file_path),
                          base::File::kFileOpen | base::File::kFileRead);
  curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &HttpCurlTransfer::OnRead);
  curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  curl_off_t size = -1;
  if (upload_file_.IsValid())
    size = upload_file_.GetLength();
  else
    upload_read_failed_ = true;
  curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, size);
  EnableProgress();
}

void HttpCurlTransfer::EnableProgress() {
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &HttpCurlTransfer::OnProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only when this option is 0; by default progress is off.
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
}

void HttpCurlTransfer::Pause() {
  if (paused_)
    return;
  paused_ = true;
  curl_easy_pause(easy_, CURLPAUSE_RECV);
}

void HttpCurlTransfer::Resume() {
  if (!paused_)
    return;
  // Cleared before the call, because libcurl may run callbacks inside it; clearing afterwards
  // would overwrite a pause set in the meantime.
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void HttpCurlTransfer::SetMaxRecvSpeed(int32_t bytes_per_second) {
  curl_easy_setopt(easy_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(bytes_per_second));
}

// Moves the map out without a copy, so it is meant to be taken once, when the transfer is
// finished.
std::map<std::string, std::string> HttpCurlTransfer::TakeHeaders() {
  return std::move(received_headers_);
}

base::ByteBuffer HttpCurlTransfer::TakeBody() {
  return std::move(body_);
}

// The status of the latest response received, or 0 when none has arrived. During a redirect chain
// the value changes with each response.
int64_t HttpCurlTransfer::ResponseStatus() const {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

net::IPEndPoint HttpCurlTransfer::RemoteEndpoint() const {
  // libcurl keeps ownership of this string, so it is parsed here and not stored. Without a
  // connection there is no address to parse and the result is an empty endpoint.
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
  net::IPAddress address;
  if (!ip || !address.ParseLiteral(ip))
    return net::IPEndPoint();
  return net::IPEndPoint(address, static_cast<uint16_t>(port));
}

// static
size_t HttpCurlTransfer::OnWrite(char* data, size_t size, size_t count, void* user) {
  HttpCurlTransfer* transfer = static_cast<HttpCurlTransfer*>(user);
  const size_t bytes = size * count;
  // 0 makes libcurl end a cancelled transfer (as a write error).
  if (bytes == 0 || transfer->cancelled_)
    return 0;
  // Buffered bytes pile up until TakeBody. For a stream, each chunk becomes a response of its own
  // with code 200, whatever the server's actual status.
  if (transfer->record_.buffered) {
    transfer->body_.AppendData(data, bytes);
    return bytes;
  }
  auto response = std::make_unique<HttpResponse>();
  response->code = 200;
  response->body = base::ByteBuffer(data, bytes);
  response->remote_endpoint = transfer->RemoteEndpoint();
  transfer->engine_->PostStreamData(transfer->record_, std::move(response));
  return bytes;
}

// static
size_t HttpCurlTransfer::OnHeader(char* data, size_t size, size_t count, void* user) {
  HttpCurlTransfer* transfer = static_cast<HttpCurlTransfer*>(user);
  const size_t bytes = size * count;
  // Any result other than the number of bytes given makes libcurl end the transfer, which is how a
  // cancel takes effect between header lines too.
  if (bytes == 0 || transfer->cancelled_)
    return 0;
  transfer->HandleHeaderLine(data, bytes);
  return bytes;
}

void HttpCurlTransfer::HandleHeaderLine(const char* line, size_t length) {
  // A blank line, with or without the carriage return, closes the header block.
  if ((length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n')) {
    EndHeaderBlock();
    return;
  }
  // The status line of each response; its headers follow.
  if (length >= 5 && memcmp(line, "HTTP/", 5) == 0)
    return;
  // Names are stored as spelled by the server. A name repeated in the same spelling keeps its last
  // value.
  std::string name;
  std::string value;
  // A header name holds no colon: the value starts after the first one.
  if (SplitHeaderLine(line, length, &name, &value))
    received_headers_[name] = std::move(value);
}

// Decides what becomes of a finished header block. A 302 with a Location is noted and dropped; a
// 302 without one, or a 304, falls through. Buffered requests then keep their headers for
// TakeHeaders, and streams announce theirs only on success.
void HttpCurlTransfer::EndHeaderBlock() {
  const int64_t status = ResponseStatus();
  if (status >= 300 && status <= 308 && status != 304) {
    // Header names are case-insensitive (HTTP/2 spells every one in lower
    // case), and the transfer library follows whichever spelling came.
    auto location =
        std::find_if(received_headers_.begin(), received_headers_.end(), [](const auto& header) {
          return base::EqualsCaseInsensitiveASCII(header.first, "Location");
        });
    // Only a response that names a target is followed; a final 3xx keeps
    // its headers for the caller.
    if (location != received_headers_.end()) {
      record_.redirect_location = location->second;
      ++record_.redirect_count;
      // The next response starts with an empty map; otherwise headers of the redirect would mix
      // with those of the final response.
      received_headers_.clear();
      return;
    }
  }
  if (record_.buffered || received_headers_.empty())
    return;
  // The headers of an unsuccessful response stay held, so they are still there when the transfer
  // ends.
  if (!IsHttpSuccessStatus(status))
    return;
  auto response = std::make_unique<HttpResponse>();
  response->code = HttpErrorCodeFromStatus(status);
  response->status_text = HttpStatusText(response->code);
  response->headers = received_headers_;
  response->remote_endpoint = RemoteEndpoint();
  engine_->PostStreamHeaders(record_, std::move(response));
  // Already announced, so the end of the stream does not find them again.
  received_headers_.clear();
}

// static
size_t HttpCurlTransfer::OnRead(char* buffer, size_t size, size_t count, void* user) {
  HttpCurlTransfer* transfer = static_cast<HttpCurlTransfer*>(user);
  if (!transfer->upload_file_.IsValid()) {
    // An upload whose file is missing must fail, not send an empty body.
    transfer->upload_read_failed_ = true;
    return CURL_READFUNC_ABORT;
  }
  // The count passed to the file is an int, so larger room is capped at INT32_MAX; libcurl asks
  // again for the rest.
  const size_t room = size * count;
  const int wanted = room > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(room);
  const int read = transfer->upload_file_.ReadAtCurrentPos(buffer, wanted);
  if (read < 0) {
    transfer->upload_read_failed_ = true;
    return CURL_READFUNC_ABORT;
  }
  // 0 at the end of the file tells libcurl that the upload is complete.
  return static_cast<size_t>(read);
}

// static
int HttpCurlTransfer::OnProgress(void* user,
                                 curl_off_t /*download_total*/,
                                 curl_off_t /*downloaded*/,
                                 curl_off_t upload_total,
                                 curl_off_t uploaded) {
  HttpCurlTransfer* transfer = static_cast<HttpCurlTransfer*>(user);
  // The total comes before the amount sent. libcurl may call this repeatedly with unchanged
  // numbers, and with a total of 0 while the size is not yet known.
  transfer->engine_->PostProgress(transfer->record_, static_cast<int64_t>(upload_total),
                                  static_cast<int64_t>(uploaded));
  return kContinueWithoutMeter;
}

// static
int HttpCurlTransfer::OnDebug(CURL* /*easy*/,
                              curl_infotype type,
                              char* data,
                              size_t size,
                              void* /*user*/) {
  // Only libcurl's own messages are logged; header, body and TLS data arrive under other types and
  // are skipped.
  if (type != CURLINFO_TEXT)
    return 0;
  while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r'))
    --size;
  // The text has a length but no closing zero byte, so it is copied before being printed with %s.
  const std::string text(data, size);
  LogPrintfPlain(-1, __FILE__, __LINE__, "[curl] %s", text.c_str());
  return 0;
}

}  // namespace mirava
