// The firmware upload ("/v1/software"), read as it arrives: the image is counted and hashed,
// never kept.

#include "pkg/transport/http/multipart_parse.h"
#include "security/codec.h"
#include "security/primitives.h"
#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {
namespace {

namespace th = transport::http;

// The limit covers all the "checksum" data together, not one piece: 1000 bytes held plus 24 more
// is accepted, plus 25 is an error.
constexpr std::size_t kMaxChecksum = 1024;

// Stream builds the sink once the head is known, Write takes the body in pieces and Finish gives
// the answer. The first failure is kept in `problem_` and becomes the answer in Finish, since
// Write has no way to report one.
class firmwareSink final : public BodySink {
 public:
  // `early` answers the call whatever its body holds (a refused key, a test rule).
  firmwareSink(Device::Impl& d, Request head, std::optional<Response> early)
      : d_(d), head_(std::move(head)), early_(std::move(early)) {
    auto type = head_.headers.find("content-type");
    auto boundary = th::BoundaryOf(type == head_.headers.end() ? "" : type->second);
    if (!boundary) {
      problem_ = "the body is not multipart/form-data with a boundary";
      return;
    }
    // The handlers hold `this`, so the sink has to stay at one address; Stream creates it in place
    // on the heap.
    parser_.emplace(*boundary, th::MultipartParser::Handler{[this](const th::PartHeader& h) { return Begin(h); },
                                                            [this](std::string_view d) { return Data(d); }, nullptr});
  }

  void Write(std::string_view piece) override {
    received_ += piece.size();
    // `parser_` is empty only when the constructor set `problem_`, so this test must come before
    // the call on it. Bytes are counted above it, so a refused or broken upload is still recorded
    // at its full size.
    if (early_ || !problem_.empty()) return;
    if (auto err = parser_->Feed(piece)) problem_ = errors::Text(err);
  }

  Response Finish() override {
    // Record needs `mu` held. It runs before the `early_` test so that a refused upload is logged
    // too.
    std::lock_guard lock(d_.mu);
    d_.Record(head_, received_);
    if (early_) return *early_;
    if (problem_.empty()) {
      if (auto err = parser_->Finish()) problem_ = errors::Text(err);
    }
    if (problem_.empty() && !file_) problem_ = "the part \"updatefile\" is required";
    if (!problem_.empty()) return Fail(400, problem_);
    auto digest = digest_.Sum();
    if (!digest) return Fail(500, "digest failed");
    d_.firmware.push_back(json::object{{"fileName", fileName_},
                                       {"size", size_},
                                       {"checksum", checksum_},
                                       {"sha256", security::Base64Encode(*digest)}});
    return ResultAnswer(0);
  }

 private:
  enum class In { Other, File, Checksum };

  errors::error Begin(const th::PartHeader& h) {
    in_ = In::Other;
    if (h.name == "checksum") in_ = In::Checksum;
    // Only the first "updatefile" part is hashed; a later one stays `Other` and its data is
    // dropped.
    if (h.name == "updatefile" && !file_) {
      file_ = true;
      fileName_ = h.fileName;
      in_ = In::File;
    }
    return nullptr;
  }

  errors::error Data(std::string_view data) {
    if (in_ == In::File) {
      size_ += data.size();
      if (digest_.Update(data)) return errors::New("digest failed");
    } else if (in_ == In::Checksum) {
      if (checksum_.size() + data.size() > kMaxChecksum) return errors::New("the checksum is too long");
      checksum_.append(data);
    }
    return nullptr;
  }

  Device::Impl& d_;
  Request head_;
  std::optional<Response> early_;
  std::optional<th::MultipartParser> parser_;
  security::Sha256Digest digest_;
  std::string problem_;
  In in_ = In::Other;
  bool file_ = false;
  std::string fileName_;
  std::string checksum_;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace

std::unique_ptr<BodySink> Device::Stream(const Request& head) {
  // Without a query `find` gives npos and `substr` keeps the whole target; "/v1/software?a=1"
  // becomes "/v1/software".
  std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (head.method != "POST" || path != "/v1/software") return nullptr;
  auto& d = *impl_;
  ++d.counters.requests;
  // The lock ends with this call and Finish takes it again, so a slow upload does not block other
  // calls.
  std::lock_guard lock(d.mu);
  // A test rule goes before the key check, so it also answers a call with a wrong key.
  auto early = d.Refused(head, path);
  if (!early) early = d.Unauthorized(head);
  Request bare{head.method, head.target, head.headers, {}};
  return std::make_unique<firmwareSink>(d, std::move(bare), std::move(early));
}

}  // namespace kova::tools::terminalsim
