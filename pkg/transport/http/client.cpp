#include "pkg/transport/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>

#include "pkg/shared/text/text.h"
#include "pkg/transport/http/pool.h"

namespace kova::transport::http {
namespace {

// Idle connections kept per handle, over every terminal that handle has reached.
constexpr long kMaxConnectsPerHandle = 4;

struct TLS {
  std::string ca;  // certificate blocks only
  std::optional<Certificate> certificate;
};

struct Settings {
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds stall{0};
  std::optional<TLS> tls;
};

using Clock = std::chrono::steady_clock;

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// "Get", "Post"...: the method as it starts an error text.
std::string Op(std::string_view method) {
  std::string out;
  for (char c : method) out += static_cast<char>(out.empty() ? std::toupper(c) : std::tolower(c));
  return out;
}

errors::error URLError(std::string_view method, std::string_view url, std::string_view reason) {
  return errors::New(fmt::format("{} \"{}\": {}", Op(method), url, reason));
}

struct Transfer {
  logger::Logger* log;
  Reader* body = nullptr;
  errors::error body_err;
  errors::error ctx_err;
  std::string limit_err;      // a limit of a streamed body's request that passed
  Clock::duration waited{};   // spent in the body's reads, waiting on its source
  bool body_offered = false;  // the body has been asked for
  bool body_ended = false;
  Response response;
};

size_t OnWrite(char* data, size_t size, size_t count, void* self) {
  static_cast<Transfer*>(self)->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* self) {
  auto& r = static_cast<Transfer*>(self)->response;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    r.status_text = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    r.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t OnRead(char* buf, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  errors::Result<std::size_t> n = std::size_t{0};
  const auto started = Clock::now();
  try {
    n = t->body->Read(buf, size * count);
  } catch (const std::exception& e) {
    n = errors::New(e.what());
  }
  t->waited += Clock::now() - started;
  t->body_offered = true;
  if (n) {
    if (*n == 0) t->body_ended = true;
    return *n;
  }
  t->body_err = n.err();
  t->log->Errorf("encode error: {{ {} }}", errors::Text(t->body_err));
  return CURL_READFUNC_ABORT;
}

// Collects the first failure of a series of option settings.
class Setter {
 public:
  explicit Setter(CURL* h) : h_(h) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(h_, option, value);
    if (rc != CURLE_OK && first_ == CURLE_OK) first_ = rc;
  }
  void Blob(CURLoption option, const std::string& data) {
    curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
    (*this)(option, &blob);
  }
  CURLcode result() const { return first_; }

 private:
  CURL* h_;
  CURLcode first_ = CURLE_OK;
};

void SetTLSOptions(Setter& set, const TLS& tls) {
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set.Blob(CURLOPT_CAINFO_BLOB, tls.ca);
  if (tls.certificate) {
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set.Blob(CURLOPT_SSLCERT_BLOB, tls.certificate->chain_pem);
    set(CURLOPT_SSLKEYTYPE, "PEM");
    set.Blob(CURLOPT_SSLKEY_BLOB, tls.certificate->key_pem);
  }
}

// A body held in memory goes out with the request head in one write, still chunked; a stream is
// read piece by piece.
void SetMethod(Setter& set, std::string_view method, const Body* body) {
  const std::string m(method);
  if (body && body->bytes()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->bytes()->size()));
    set(CURLOPT_POSTFIELDS, body->bytes()->data());
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (body) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  }
};

errors::error HeaderLines(const Headers& headers, bool has_body, SList& out) {
  bool content_type = false;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) {
      return errors::New(fmt::format("net/http: invalid header field name \"{}\"", name));
    }
    if (!ValidHeaderValue(value))
      return errors::New(fmt::format("net/http: invalid header field value for \"{}\"", name));
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    out.Add(line);
    content_type = content_type || CanonicalHeaderKey(name) == "Content-Type";
  }
  out.Add("Expect:");
  if (has_body) out.Add("Transfer-Encoding: chunked");
  // libcurl would add a form type of its own to a body given in memory.
  if (has_body && !content_type) out.Add("Content-Type:");
  return nullptr;
}

struct Parsed {
  std::string key;  // scheme://host:port
  std::string host;
  std::string path;
  bool tls = false;
};

errors::Result<Parsed> ParseURL(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return errors::New("out of memory");
  Parsed p;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0);
  auto part = [&](CURLUPart what, std::string& to, unsigned flags) {
    char* text = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, what, &text, flags);
    if (text) to = text;
    curl_free(text);
  };
  std::string scheme, port;
  part(CURLUPART_SCHEME, scheme, 0);
  part(CURLUPART_HOST, p.host, 0);
  part(CURLUPART_PORT, port, CURLU_DEFAULT_PORT);
  part(CURLUPART_PATH, p.path, 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return errors::New(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  if (scheme != "http" && scheme != "https") {
    return errors::New(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }
  p.key = scheme + "://" + p.host + ":" + port;
  p.tls = scheme == "https";
  return p;
}

struct Outcome {
  Response response;
  errors::error err;
  bool answered = false;  // a status line arrived
};

// The client's time-out, shortened to the context's deadline; zero means none. A streamed body's
// request leaves the client's time-out to its Watch, which does not count waiting on the body.
struct Limit {
  std::chrono::milliseconds ms{0};
  bool deadline = false;  // the context's deadline set it: its time-out is the deadline's
};

Limit LimitOf(const Settings& s, const context::Context& ctx, bool streamed) {
  Limit limit{streamed ? std::chrono::milliseconds(0) : s.timeout};
  if (const auto left = ctx.Remaining()) {
    const auto until = std::max(*left, std::chrono::milliseconds(1));
    if (limit.ms.count() <= 0 || until < limit.ms) limit = {until, true};
  }
  return limit;
}

void SetConnection(Setter& set, const Settings& s, std::chrono::milliseconds limit) {
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(SharedPool().idle_limit());
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(idle.count()));
  set(CURLOPT_MAXCONNECTS, kMaxConnectsPerHandle);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (limit.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (s.tls) SetTLSOptions(set, *s.tls);
}

void SetCallbacks(Setter& set, Transfer& t, char* reason, bool streamed) {
  set(CURLOPT_ERRORBUFFER, reason);
  set(CURLOPT_WRITEFUNCTION, &OnWrite);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  if (streamed) {
    set(CURLOPT_READFUNCTION, &OnRead);
    set(CURLOPT_READDATA, &t);
  }
}

CURLcode FromMulti(CURLMcode mc) { return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT; }

// The limits of a request with a streamed body, neither of which counts the time the body waits
// on its source: the client's time-out over the whole exchange, and the stall limit from the
// first read of the body until its end (the peer takes none of the bytes it is offered).
class Watch {
 public:
  Watch(const Settings& s, CURL* handle, const Transfer& t)
      : timeout_(s.timeout), stall_(s.stall), handle_(handle), t_(t), started_(Clock::now()), moved_(started_) {}

  // How long the transfer may wait for its sockets before the limits are looked at again.
  int PollMs() const {
    if (stall_.count() <= 0) return 1000;
    return static_cast<int>(std::clamp<std::int64_t>(stall_.count() / 4, 1, 1000));
  }

  // Why the request is to end; empty while it is within its limits.
  std::string Check() {
    const auto now = Clock::now();
    using std::chrono::milliseconds;
    const auto spent = std::chrono::duration_cast<milliseconds>(now - started_ - t_.waited);
    if (timeout_.count() > 0 && spent > timeout_) {
      return fmt::format("Operation timed out after {} milliseconds of exchange with the peer", spent.count());
    }
    if (stall_.count() <= 0 || t_.body_ended) return {};
    curl_off_t sent = 0;
    curl_easy_getinfo(handle_, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (!t_.body_offered || sent != sent_) {
      sent_ = sent;
      moved_ = now;
      waited_then_ = t_.waited;
      return {};
    }
    const auto still = std::chrono::duration_cast<milliseconds>(now - moved_ - (t_.waited - waited_then_));
    if (still > stall_) return fmt::format("the peer took no byte of the body for {} milliseconds", still.count());
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds stall_;
  CURL* handle_;
  const Transfer& t_;
  Clock::time_point started_;
  Clock::time_point moved_;  // when the peer last took bytes of the body
  Clock::duration waited_then_{};
  curl_off_t sent_ = 0;
};

// Drives the transfer on the lease's multi handle; the end of the context wakes the wait at once.
CURLcode Perform(const Pool::Lease& lease, const context::Context& ctx, Transfer& t, Watch* watch) {
  CURLM* multi = lease.multi();
  if (auto mc = curl_multi_add_handle(multi, lease.get())) return FromMulti(mc);
  CURLcode rc = CURLE_OK;
  {
    auto wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    const int poll_ms = watch ? watch->PollMs() : 1000;
    int running = 1;
    while (rc == CURLE_OK) {
      if (auto mc = curl_multi_perform(multi, &running)) rc = FromMulti(mc);
      if (rc != CURLE_OK || running == 0) break;
      if (ctx.Done()) {
        t.ctx_err = ctx.Error();
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (watch) t.limit_err = watch->Check();
      if (!t.limit_err.empty()) {
        rc = CURLE_OPERATION_TIMEDOUT;
      } else if (auto mc = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr)) {
        rc = FromMulti(mc);
      }
    }
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE && rc == CURLE_OK) rc = m->data.result;
  }
  curl_multi_remove_handle(multi, lease.get());
  return rc;
}

// One request through a pooled handle.
Outcome Send(const context::Context& ctx, logger::Logger& log, const Settings& s, std::string_view method,
             std::string_view url, const Headers& headers, const Body* body) {
  Outcome out;
  auto parsed = ParseURL(url);
  if (!parsed) {
    out.err = parsed.err();
    return out;
  }
  SList lines;
  auto err = HeaderLines(headers, body != nullptr, lines);
  if (!err) err = ctx.Error();
  if (!err && parsed->tls && s.tls && s.tls->ca.empty()) err = errors::New("no trusted certificate authority is set");
  if (err) {
    out.err = URLError(method, url, errors::Text(err));
    return out;
  }
  auto lease = SharedPool().Take(parsed->key);
  if (!lease.get()) {
    out.err = URLError(method, url, "out of memory");
    return out;
  }
  const bool streamed = body && !body->bytes();
  Transfer t{&log, body ? body->reader().get() : nullptr};
  t.response.body.reserve(512);
  char reason[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);
  Setter set(lease.get());
  set(CURLOPT_URL, url_text.c_str());
  const Limit limit = LimitOf(s, ctx, streamed);
  SetConnection(set, s, limit.ms);
  SetMethod(set, method, body);
  set(CURLOPT_HTTPHEADER, lines.list);
  SetCallbacks(set, t, reason, streamed);
  if (set.result() != CURLE_OK) {
    out.err = URLError(method, url, curl_easy_strerror(set.result()));
    return out;
  }
  std::optional<Watch> watch;
  if (streamed) watch.emplace(s, lease.get(), t);
  const CURLcode rc = Perform(lease, ctx, t, watch ? &*watch : nullptr);
  long status = 0;
  curl_easy_getinfo(lease.get(), CURLINFO_RESPONSE_CODE, &status);
  out.response = std::move(t.response);
  out.response.status = static_cast<int>(status);
  out.answered = status > 0;
  if (rc == CURLE_OK) return out;
  if (ctx.Done()) t.ctx_err = ctx.Error();
  // curl's clock may end the transfer a little before the context's own.
  if (!t.ctx_err && rc == CURLE_OPERATION_TIMEDOUT && t.limit_err.empty() && limit.deadline) {
    t.ctx_err = errors::New(context::kDeadlineExceededText);
  }
  const std::string why = t.ctx_err              ? errors::Text(t.ctx_err)
                          : t.body_err           ? errors::Text(t.body_err)
                          : !t.limit_err.empty() ? t.limit_err
                          : reason[0]            ? std::string(reason)
                                                 : std::string(curl_easy_strerror(rc));
  out.err = URLError(method, url, why);
  return out;
}

}  // namespace

const Headers& ContentTypeJSON() {
  static const Headers headers{{"Content-Type", "application/json"}};
  return headers;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) return std::string(name);
  std::string out;
  bool upper = true;
  for (char c : name) {
    out += static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                   : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Body Body::Bytes(std::string data) {
  Body body(StringReader(data));
  body.bytes_ = std::make_shared<const std::string>(std::move(data));
  return body;
}

Body Body::Stream(ReaderPtr reader) { return Body(std::move(reader)); }

Body Body::JSON(std::string_view json) {
  std::string out = shared::text::EscapeHtmlInJson(json);
  out += '\n';
  return Bytes(std::move(out));
}

Body Body::Null() { return Bytes("null\n"); }

class client final : public Client {
 public:
  explicit client(logger::LoggerPtr logger) : logger_(std::move(logger)), settings_(std::make_shared<Settings>()) {}

  Reply Delete(const context::Context& ctx, std::string_view url, const Headers& headers) override {
    return Call(ctx, "DELETE", url, headers, nullptr);
  }

  errors::Result<Response> Do(const context::Context& ctx, const Request& request) override {
    auto out = Send(ctx, *logger_, *Current(), request.method, request.url, request.headers,
                    request.body ? &*request.body : nullptr);
    if (out.err) return out.err;
    return std::move(out.response);
  }

  Reply Get(const context::Context& ctx, std::string_view url, const Headers& headers) override {
    return Call(ctx, "GET", url, headers, nullptr);
  }

  Reply Post(const context::Context& ctx, std::string_view url, Body input, const Headers& headers) override {
    return Logged(Call(ctx, "POST", url, headers, &input));
  }

  Reply Put(const context::Context& ctx, std::string_view url, Body input, const Headers& headers) override {
    return Logged(Call(ctx, "PUT", url, headers, &input));
  }

  void SetTLS(std::optional<std::string> ca_pem, std::optional<std::vector<Certificate>> certificates) override {
    if (!ca_pem || !certificates) return;
    TLS tls{CertificateBlocks(*ca_pem), std::nullopt};
    if (!certificates->empty()) tls.certificate = certificates->front();
    Update([&](Settings& s) { s.tls = std::move(tls); });
  }

  void SetTimeout(std::chrono::milliseconds timeout) override {
    Update([&](Settings& s) { s.timeout = timeout; });
  }

  void SetStallTimeout(std::chrono::milliseconds stall) override {
    Update([&](Settings& s) { s.stall = stall; });
  }

 private:
  std::shared_ptr<const Settings> Current() const {
    std::lock_guard lock(mu_);
    return settings_;
  }

  template <class F>
  void Update(F change) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Settings>(*settings_);
    change(*next);
    settings_ = std::move(next);
  }

  Reply Call(const context::Context& ctx, std::string_view method, std::string_view url, const Headers& headers,
             const Body* body) {
    Headers canonical;
    for (const auto& [name, value] : headers) canonical.insert_or_assign(CanonicalHeaderKey(name), value);
    auto out = Send(ctx, *logger_, *Current(), method, url, canonical, body);
    if (out.err) {
      if (out.answered) return {500, {}, errors::New("could not read response body: " + errors::Text(out.err))};
      return {500, {}, out.err};
    }
    if (out.response.status == 200) {
      logger_->Debugf("{} request call responded with status: {}", method, out.response.status_text);
      return {200, std::move(out.response.body), nullptr};
    }
    return {out.response.status,
            {},
            errors::New(fmt::format("request responded with status code: {}", out.response.status))};
  }

  Reply Logged(Reply reply) {
    if (reply.err) logger_->Errorf("http error: {{ {} }}, code: [ {} ]", errors::Text(reply.err), reply.status);
    return reply;
  }

  logger::LoggerPtr logger_;
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> settings_;
};

Option Timeout(std::chrono::milliseconds timeout) {
  return Option([timeout](client& c) { c.SetTimeout(timeout); });
}

Option StallTimeout(std::chrono::milliseconds stall) {
  return Option([stall](client& c) { c.SetStallTimeout(stall); });
}

Option CertTLS(const std::optional<std::string>& ca_pem, const std::optional<std::vector<Certificate>>& certificates) {
  return Option([ca_pem, certificates](client& c) { c.SetTLS(ca_pem, certificates); });
}

ClientPtr NewClient(logger::LoggerPtr logger, const std::vector<Option>& options) {
  auto c = std::make_shared<client>(std::move(logger));
  for (const auto& option : options) option.apply(*c);
  return c;
}

}  // namespace kova::transport::http
