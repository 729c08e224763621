#pragma once
// Biometric enrolment on the terminal side: the terminals offered for capturing a user's
// biometrics, and the start of a capture whose result the terminal posts back later.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/models/capture.h"
#include "pkg/models/device.h"

namespace kova::component {

// The "Activated" and "Online" terminals, holding only their id, name and default mark, in
// storage order; the default is the first of them marked, none when no listed one is.
struct EnrolmentDevices {
  std::optional<models::Device> defaultDevice;
  models::Devices devices;
};

// Which terminal each browser socket's latest capture was asked of: only that terminal's result
// reaches the socket, once. A capture not answered within `window` is forgotten.
class CaptureRequests {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CaptureRequests(Clock::duration window = std::chrono::minutes(10),
                           std::function<Clock::time_point()> now = Clock::now)
      : window_(window), now_(std::move(now)) {}
  // The socket's capture is asked of the terminal `deviceID`, in place of any earlier one.
  void Asked(const std::string& socketID, const std::string& deviceID);
  // Whether `deviceID` was asked for the socket's capture; true once per capture.
  bool Answered(const std::string& socketID, const std::string& deviceID);

 private:
  struct Asking {
    std::string deviceID;
    Clock::time_point at;
  };
  Clock::duration window_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Asking> asked_;
};

errors::Result<EnrolmentDevices> ListEnrolmentDevices(const context::Context& ctx, dal::mgo::DevicesRepository& repo,
                                                      logger::Logger& logger);

// Makes the terminal `request.DeviceID` the default enrolment terminal, then asks it to capture;
// the terminal posts the result with `socketID` and the request's userID, and `captures` holds
// it as the terminal asked. 4000 for no such
// terminal, 4016 for one recorded "Offline" (no mark moved then), 5000 for storage, and the
// capture call's own failures (4017 busy, 5001, 9000, 9001). Two captures started together leave
// one mark.
errors::error StartCapture(const context::Context& ctx, dal::mgo::DevicesRepository& repo,
                           const integrations::Integrator& integrator, CaptureRequests& captures,
                           const std::string& socketID, const models::OnCaptureBiometrics& request);

}  // namespace kova::component
