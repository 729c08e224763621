/*
 * Sends a firmware file to one terminal and reports the upload over the websocket. Two threads
 * share one FirmwareProgressData: the calling thread hands the file to the integration client,
 * which updates the byte count, while a reporter thread wakes at intervals, copies in the file's
 * size and sends an event. Closing the progress wakes the reporter for a last pass, and its thread
 * is joined before the end event is sent, so the end event comes after all progress. When a digest
 * is needed, the file is read once for it before the upload opens it again.
 */
#include "pkg/component/device_firmware.h"

#include <cmath>
#include <thread>

#include "security/codec.h"
#include "security/primitives.h"

namespace kova::component {
namespace {

constexpr std::string_view kChecksumBelow = "1.1.7";

class deviceFirmwareComponent final : public DeviceFirmwareComponent {
 public:
  deviceFirmwareComponent(integrations::IntegratorPtr integrator, WebsocketComponentPtr websocket,
                          logger::LoggerPtr logger, FirmwareOptions options)
      : integrator_(std::move(integrator)),
        websocket_(std::move(websocket)),
        logger_(std::move(logger)),
        options_(options) {}

  errors::error UpdateFirmware(const context::Context& ctx, const models::Device& device,
                               const FirmwareFile& file) override {
    std::string checksum;
    if (!device.IsCapable(kChecksumBelow)) {
      auto digest = Checksum(file);
      // Returns before the reporter or the end event exists, so this failure reaches the caller
      // alone.
      if (!digest) return digest.err();
      checksum = std::move(*digest);
    }
    FirmwareUpdateEnd end{device.ID, false};
    auto progress = std::make_shared<FirmwareProgressData>(device.ID);
    auto err = SendReported(ctx, device, file, checksum, progress, file.size);
    if (!err) end.OK = true;
    // A failed send is logged and not returned: the result tells how the upload went, not whether
    // listeners heard of it.
    if (auto sent = websocket_->Send(kDeviceFirmwareUpdateEnd, end)) {
      logger_->Errorf("UpdateFirmware.websocket.Send: deviceID {{ {} }} error: {{ {} }}", device.ID,
                      errors::Text(sent));
    }
    return err;
  }

 private:
  static errors::Result<std::string> Checksum(const FirmwareFile& file) {
    auto reader = file.open();
    if (!reader) return errors::Wrap(reader.err());
    auto digest = Sha256Base64(**reader);
    if (!digest) return errors::Wrap(digest.err());
    return digest;
  }

  // Send with the reporter beside it. However the send ends, thrown through or not, the progress
  // is closed and the reporter has ended when this returns; nothing the reporter throws leaves
  // its thread.
  errors::error SendReported(const context::Context& ctx, const models::Device& device, const FirmwareFile& file,
                             const std::string& checksum, const std::shared_ptr<FirmwareProgressData>& progress,
                             const std::function<std::optional<std::int64_t>()>& total) {
    // `total` can be captured by reference because the jthread joins before this method returns.
    std::jthread reporter([this, progress, &total] {
      // An exception leaving a thread's function would call std::terminate and end the process.
      try {
        Report(*progress, total);
      } catch (const std::exception& e) {
        logger_->Errorf("firmware progress reporter stopped: {}", e.what());
      }
    });
    // Must be declared after `reporter`. Locals are destroyed in reverse order, so Close runs
    // first and the jthread's join follows; the other way round the join would wait forever for a
    // loop that ends only on Close.
    struct Closer {
      FirmwareProgressData& progress;
      ~Closer() { progress.Close(); }
    } closer{*progress};
    return Send(ctx, device, file, checksum, progress);
  }

  errors::error Send(const context::Context& ctx, const models::Device& device, const FirmwareFile& file,
                     const std::string& checksum, const std::shared_ptr<FirmwareProgressData>& progress) {
    auto client = integrator_->WithOptions({.device = device, .timeout = options_.timeout, .stall = options_.stall});
    if (!client) return client.err();
    auto reader = file.open();
    if (!reader) return errors::Wrap(reader.err());
    return (*client)->UpdateFirmware(ctx, *reader, checksum, file.name, progress);
  }

  // Sends the progress every interval while the file's size (or, while it arrives, the size it is
  // expected to reach) is known, and once more when the upload is over, so the last event shows
  // where it ended. A file still arriving has its whole size known before the upload can end.
  void Report(FirmwareProgressData& progress, const std::function<std::optional<std::int64_t>()>& total) {
    for (;;) {
      // Read before the size and the count, so a pass that sees the upload over also sees its
      // final numbers. Checked afterwards, a close in between could end the loop on an older
      // count.
      bool over = progress.WaitClosed(options_.reportEvery);
      if (auto t = total()) progress.SetTotal(*t);
      auto details = progress.GetDetails();
      // A total of 0 means the size is not known yet or the file is empty; no progress is sent for
      // either.
      if (details.Total != 0) {
        if (auto err = websocket_->Send(kDeviceUpdateFirmwareProgress, details)) {
          logger_->Errorf("couldn't broadcast firmware progress: {}", errors::Text(err));
        }
      }
      if (over) return;
    }
  }

  integrations::IntegratorPtr integrator_;
  WebsocketComponentPtr websocket_;
  logger::LoggerPtr logger_;
  FirmwareOptions options_;
};

}  // namespace

void FirmwareProgressData::Close() {
  {
    // The flag changes under the mutex so that a waiter cannot miss it between testing the flag
    // and going to sleep.
    std::lock_guard lock(mu_);
    isComplete_ = true;
  }
  closed_.notify_all();
}

FirmwareProgress FirmwareProgressData::GetDetails() const {
  std::lock_guard lock(mu_);
  double progress = 0;
  if (total_ != 0) {
    // Scaling by 100 twice and dividing once keeps two decimals: 1 of 3 gives 3333.33, rounds to
    // 3333 and becomes 33.33. The result is not capped, so 11 of 10 gives 110.
    progress = std::round(static_cast<double>(current_) / static_cast<double>(total_) * 100 * 100) / 100;
  }
  return {deviceID_, current_, total_, progress};
}

bool FirmwareProgressData::IsClosed() const {
  std::lock_guard lock(mu_);
  return isComplete_;
}

void FirmwareProgressData::SetCurrent(std::int64_t current) {
  std::lock_guard lock(mu_);
  current_ = current;
}

void FirmwareProgressData::SetTotal(std::int64_t total) {
  std::lock_guard lock(mu_);
  total_ = total;
}

bool FirmwareProgressData::WaitClosed(std::chrono::milliseconds span) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping and after each wake-up, so an earlier Close returns at
  // once and a spurious wake-up does not count as one.
  return closed_.wait_for(lock, span, [this] { return isComplete_; });
}

errors::Result<std::string> Sha256Base64(transport::http::Reader& reader) {
  security::Sha256Digest digest;
  // One buffer of 256 KiB is reused for the whole file, so memory use does not grow with the
  // image.
  std::string piece(256 * 1024, '\0');
  for (;;) {
    auto n = reader.Read(piece.data(), piece.size());
    if (!n) return n.err();
    // A read of zero bytes is the end of the input, not an error; an empty file gets the digest of
    // no bytes.
    if (*n == 0) break;
    if (auto err = digest.Update(std::string_view(piece.data(), *n))) return err;
  }
  auto sum = digest.Sum();
  if (!sum) return sum.err();
  return security::Base64Encode(*sum);
}

DeviceFirmwareComponentPtr NewDeviceFirmwareComponent(integrations::IntegratorPtr integrator,
                                                      WebsocketComponentPtr websocket, logger::LoggerPtr logger,
                                                      FirmwareOptions options) {
  return std::make_shared<deviceFirmwareComponent>(std::move(integrator), std::move(websocket), std::move(logger),
                                                   options);
}

}  // namespace kova::component

KOVA_RECORD_INSTANCES(kova::component, FirmwareProgress, FirmwareUpdateEnd);
