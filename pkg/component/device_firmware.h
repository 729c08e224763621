#pragma once
// Firmware uploads to terminals: the checksum rule, the time-out, the progress reported to the
// browsers while the file is sent, and the end event.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/component/websocket.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"
#include "pkg/shared/record/record.h"
#include "pkg/transport/http/reader.h"

namespace kova::component {

// "deviceUpdateFirmwareProgress": bytes of the file sent so far, of its size.
struct FirmwareProgress {
  std::string DeviceID;
  std::int64_t Current = 0;
  std::int64_t Total = 0;
  double Progress = 0;  // percent, two decimals at most
  static constexpr auto fields = shared::record::Fields(shared::record::F<&FirmwareProgress::DeviceID>("deviceId"),
                                                        shared::record::F<&FirmwareProgress::Current>("current"),
                                                        shared::record::F<&FirmwareProgress::Total>("total"),
                                                        shared::record::F<&FirmwareProgress::Progress>("progress"));
};

// "deviceFirmwareUpdateEnd".
struct FirmwareUpdateEnd {
  std::string DeviceID;
  bool OK = false;
  static constexpr auto fields = shared::record::Fields(shared::record::F<&FirmwareUpdateEnd::DeviceID>("deviceId"),
                                                        shared::record::F<&FirmwareUpdateEnd::OK>("ok"));
};

// The progress of one upload: the client's reading side writes it, the reporter reads it.
class FirmwareProgressData final : public integrations::ProgressData {
 public:
  explicit FirmwareProgressData(std::string deviceID) : deviceID_(std::move(deviceID)) {}

  // Marks the upload over; closing twice is harmless.
  void Close() override;
  FirmwareProgress GetDetails() const;
  bool IsClosed() const;
  void SetCurrent(std::int64_t current) override;
  void SetTotal(std::int64_t total);
  // Waits until the upload is over or `span` has passed; true when it is over.
  bool WaitClosed(std::chrono::milliseconds span) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable closed_;
  std::int64_t current_ = 0;
  std::int64_t total_ = 0;
  bool isComplete_ = false;
  std::string deviceID_;
};

// A file to send: it can be read from its start as often as needed, also while it is still
// arriving. `size` gives its size; while it arrives, the size it is expected to reach, or none
// when that is not known. Once a reader has seen its end, it gives the final size.
struct FirmwareFile {
  std::function<errors::Result<transport::http::ReaderPtr>()> open;
  std::string name;
  std::function<std::optional<std::int64_t>()> size;
};

class DeviceFirmwareComponent {
 public:
  virtual ~DeviceFirmwareComponent() = default;
  // Sends the file to the terminal's software endpoint, reporting progress to every browser
  // until the upload is over, then "deviceFirmwareUpdateEnd". Terminals below "1.1.7" also get
  // the file's SHA-256 digest.
  virtual errors::error UpdateFirmware(const context::Context& ctx, const models::Device& device,
                                       const FirmwareFile& file) = 0;
};
using DeviceFirmwareComponentPtr = std::shared_ptr<DeviceFirmwareComponent>;

struct FirmwareOptions {
  std::chrono::milliseconds reportEvery = std::chrono::milliseconds(300);
  // The whole exchange with the terminal, not counting the time the file takes to arrive.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  // How long the terminal may take no byte of the file it is offered.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
};

DeviceFirmwareComponentPtr NewDeviceFirmwareComponent(integrations::IntegratorPtr integrator,
                                                      WebsocketComponentPtr websocket, logger::LoggerPtr logger,
                                                      FirmwareOptions options = {});

// The standard Base64 form of the SHA-256 digest of everything `reader` gives.
errors::Result<std::string> Sha256Base64(transport::http::Reader& reader);

}  // namespace kova::component

KOVA_RECORD_EXTERNS(kova::component, FirmwareProgress, FirmwareUpdateEnd);
