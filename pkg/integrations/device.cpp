// Firmware upload, reboot, locate, biometric capture and transaction logs.
#include "pkg/integrations/quarvel.h"
#include "pkg/transport/http/multipart.h"
#include "pkg/transport/http/urlbuilder/urlbuilder.h"

namespace kova::integrations {
namespace {

// Fixed, because UpdateFirmware builds the body and the Content-Type header from two separate
// forms that must name the same boundary. Its length is also part of the upload's total length.
constexpr std::string_view kFirmwareBoundary = "MyMultiPartBoundary12345";
// The version handed to IsCapable before transaction logs are requested.
constexpr std::string_view kTransactionsGate = "1.02.12";

// Counts the bytes of the file read through it into the caller's progress; its end closes it.
class progressReader final : public http::Reader {
 public:
  progressReader(http::ReaderPtr inner, std::shared_ptr<ProgressData> progress)
      : inner_(std::move(inner)), progress_(std::move(progress)) {}

  // Progress moves only after a successful read. A failed read is passed on unchanged and leaves
  // the progress open, and a null progress turns the counting off.
  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    auto n = inner_->Read(buf, size);
    if (!n) return n;
    if (progress_) Report(*n);
    return n;
  }

 private:
  void Report(std::size_t n) {
    // Zero bytes mean the end of the file, so the progress is closed and the total stays as it is.
    if (n == 0) return progress_->Close();
    total_ += static_cast<std::int64_t>(n);
    // Reports the running total, not the size of one read: reads of 4096, 4096 and 100 bytes
    // report 4096, 8192 and 8292. The multipart framing is not counted.
    progress_->SetCurrent(total_);
  }

  http::ReaderPtr inner_;
  std::shared_ptr<ProgressData> progress_;
  std::int64_t total_ = 0;
};

// The streamed body: the fields, then the file part, then the closing boundary.
http::ReaderPtr multipartWriterLowMemory(const std::map<std::string, std::string>& fields, http::ReaderPtr file,
                                         std::string_view fileField, std::string_view fileName) {
  http::Form form{std::string(kFirmwareBoundary)};
  for (const auto& [name, value] : fields) form.AddField(name, value);
  form.AddFile(fileField, fileName, std::move(file), "Content-type: application/octet-stream");
  return form.Finish();
}

std::map<std::string, std::string> FirmwareFields(const std::string& checksum) {
  std::map<std::string, std::string> fields;
  // Without a checksum the field is left out altogether and not sent empty.
  if (!checksum.empty()) fields["checksum"] = checksum;
  return fields;
}

// Success means that the capture has started, not that templates exist. Any result code not listed
// here becomes CaptureResultUndefined.
errors::error CaptureOutcome(im::CaptureInitiatedResult result) {
  if (result == im::kCaptureStarted) return nullptr;
  if (result == im::kCaptureDeviceBusy) return errors::Cause(errors::cause::DeviceIsBusy);
  if (result == im::kCaptureParameterError) return errors::Cause(errors::cause::CaptureResultParameterError);
  return errors::Cause(errors::cause::CaptureResultUndefined);
}

// RFC 3339 with whole seconds, in UTC.
std::string StartTimestamp(shared::record::Time t) {
  // Rounds down, so 12:00:05.9 becomes 12:00:05 and entries from the start of that second are
  // still asked for.
  return shared::record::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

errors::error quarvelIntegration::UpdateFirmware(const context::Context& ctx, http::ReaderPtr file,
                                                 const std::string& checksum, const std::string& fileName,
                                                 std::shared_ptr<ProgressData> progress) {
  // The counter wraps the file before the form does, so it sees file bytes alone. The body is
  // streamed from this one reader as it is sent, which keeps a large image out of memory.
  auto counted = std::make_shared<progressReader>(std::move(file), std::move(progress));
  auto body = multipartWriterLowMemory(FirmwareFields(checksum), std::move(counted), "updatefile", fileName);
  auto headers = Headers();
  // This form is made only for its content type. It replaces any Content-Type already in the
  // common headers, since the terminal needs the boundary to split the body.
  headers["Content-Type"] = http::Form(std::string(kFirmwareBoundary)).ContentType();
  return Send(ctx, "UpdateFirmware", "POST", URL(Base::Fixed, "/v1/software"), http::Body::Stream(body), headers).err;
}

errors::error quarvelIntegration::RebootDevice(const context::Context& ctx) {
  return Call(ctx, "RebootDevice", "POST", Base::Fixed, "/v1/reboot", http::Body::Null()).err;
}

errors::error quarvelIntegration::LocateDevice(const context::Context& ctx) {
  return Call(ctx, "LocateDevice", "POST", Base::Fixed, "/v1/device/locate", http::Body::Null()).err;
}

// Gives the terminal a callback address on this server, with the socket and user IDs in its query
// so that a later callback can be matched to this request. The immediate reply says only whether
// the capture began.
errors::error quarvelIntegration::CaptureTemplates(const context::Context& ctx, const std::string& socketID,
                                                   const std::string& userID) {
  auto b = http::urlbuilder::New();
  auto address = b->WithHTTPS()
                     .Host(device().KOVAServerIP)
                     .Port(call_->PortSecure)
                     .Route("/api/callbacks/capture-biometrics")
                     .Query("socketID", socketID)
                     .Query("userID", userID)
                     .String();
  if (!address) return errors::Wrap(address.err());
  auto text = shared::record::ToJson(im::QuarvelCaptureTemplatesRequest{*address});
  if (!text) return errors::Wrap(text.err());
  auto answer = Call(ctx, "CaptureTemplates", "POST", Base::Fixed, "/v1/templates", http::Body::JSON(*text));
  if (answer.err) return answer.err;
  im::QuarvelCaptureTemplatesResponse r;
  if (auto err = shared::record::FromJson(answer.reply.body, r)) return errors::Wrap(err);
  return CaptureOutcome(r.Result);
}

errors::Result<im::TransactionLogsResponse> quarvelIntegration::GetTransactionLogs(const context::Context& ctx,
                                                                                   shared::record::Time start) {
  im::TransactionLogsResponse out;
  // A terminal that lacks the feature yields an empty list without being called, so callers cannot
  // tell this from a terminal that has no entries.
  if (!device().IsCapable(kTransactionsGate)) return out;
  auto answer = httpClient_->Get(
      ctx, URL(Base::Configurable, "/v1/transactions?startTimestamp=" + StartTimestamp(start)), Headers());
  // This request uses the HTTP client directly, so the cause is attached here.
  if (answer.err) return errors::WithCause(errors::Wrap(answer.err), errors::cause::DeviceNotRespond);
  if (auto err = shared::record::FromJson(answer.body, out)) return errors::Wrap(err);
  // Runs after parsing, because it needs this device's ID as well as the entry.
  for (auto& entry : out) im::NormalizeKnownFields(entry, device().ID);
  return out;
}

}  // namespace kova::integrations
