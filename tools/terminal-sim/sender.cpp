// libcurl transport of the terminal's calls.
#include "tools/terminal-sim/sender.h"

#include <curl/curl.h>

#include <mutex>

namespace kova::tools::terminalsim {

namespace {

// libcurl may hand over the body in several pieces, so each is appended. Returning any other count
// than was given would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// With CURL_BLOB_COPY libcurl keeps its own copy, so the blob structs may go out of scope before
// the transfer starts.
curl_blob Blob(const std::string& pem) { return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY}; }

class CurlSender final : public Sender {
 public:
  explicit CurlSender(ClientTLS tls) : tls_(std::move(tls)) {}

  errors::Result<Reply> Send(const Outbound& call) override {
    // A handle per call carries no options over from the previous one and lets several threads use
    // the same sender at once.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return errors::New("curl_easy_init failed");
    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "Content-Type: application/json");
    if (!call.apiKey.empty()) raw = curl_slist_append(raw, ("x-api-key: " + call.apiKey).c_str());
    // libcurl keeps only a pointer to the list, so it has to live until curl_easy_perform has
    // returned.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, curl_slist_free_all);

    Reply reply;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (call.method != "GET") {
      // The body is not copied either. Its size is given so that a body with zero bytes in it is
      // sent whole and an empty one goes out with length 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, tls_.timeoutMs);
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxy settings from the environment for all hosts.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (!tls_.cert.empty()) {
      auto cert = Blob(tls_.cert);
      auto key = Blob(tls_.key);
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
    // An authority that comes with the call takes precedence over the configured one.
    const std::string& ca = call.trustedCA.empty() ? tls_.serverCA : call.trustedCA;
    if (ca.empty()) {
      // Before pairing the terminal holds no authority to check the server against.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      auto blob = Blob(ca);
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      // 2 also matches the certificate's name against the host; 0 leaves only the check of the
      // chain.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls_.verifyHost ? 2L : 0L);
    }
    // Only transport failures become errors. An HTTP error is a normal reply: a 404 returns with
    // status 404 and its body.
    if (auto rc = curl_easy_perform(c); rc != CURLE_OK) {
      return errors::New(std::string("callback failed: ") + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    return reply;
  }

 private:
  ClientTLS tls_;
};

}  // namespace

SenderPtr NewCurlSender(ClientTLS tls) {
  // Global setup has to happen once, before the first handle, even if two threads create senders
  // together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlSender>(std::move(tls));
}

}  // namespace kova::tools::terminalsim
