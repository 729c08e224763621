// Biometric capture: the result a terminal posts back after a capture start, on command or by
// itself after a planned delay.
#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace {

// Builds the result body a terminal posts after a capture and keeps the plan by which it posts one
// unasked. SetCapturePlan parses and stores the plan; Captured notes each capture and, when both a
// plan and a poster are set, hands the poster a finished call with the planned delay;
// CaptureAnswered files the outcome under the same URL. The public methods lock the terminal's
// mutex, while Captured touches the same state without locking and so has to be called with the
// mutex held.
constexpr std::int64_t kMaxDelayMs = 600000;

}  // namespace

json::object CaptureResultBody(const json::object& fields) {
  json::object out{{"result", 0},
                   {"faceImg", ""},
                   {"faceSmallImg", ""},
                   {"lIrisImg", ""},
                   {"rIrisImg", ""},
                   {"faceCode", ""},
                   {"lIrisCode", ""},
                   {"rIrisCode", ""},
                   {"userID", ""},
                   {"matchedEye", 0},
                   {"faceScore", 0.0},
                   {"irisScore", 0.0},
                   {"ipd", 0.0},
                   {"faceStatus", "Success"},
                   {"leftEyeStatus", "Success"},
                   {"rightEyeStatus", "Success"}};
  // Given fields replace defaults or are added, but these three keys never reach the body:
  // {"userID": "7", "url": "u"} changes userID alone.
  for (const auto& [k, v] : fields) {
    if (k != "url" && k != "apiKey" && k != "server") out[k] = v;
  }
  return out;
}

Outbound Device::Impl::CaptureCall(std::string url, const json::object& fields) const {
  return Outbound{"POST", std::move(url), apiKey, json::serialize(CaptureResultBody(fields)),
                  activated ? caPEM : std::string()};
}

void Device::Impl::Captured(const std::string& url) {
  // Recorded before the plan is looked at, so a capture shows in the state even when nothing will
  // be posted for it.
  captures.push_back(json::object{{"url", url}});
  if (!capturePlan || !postCall) return;
  postCall(CaptureCall(url, capturePlan->result), std::chrono::milliseconds(capturePlan->delayMs));
}

std::string Device::CapturePlan() const {
  std::lock_guard lock(impl_->mu);
  const auto& plan = impl_->capturePlan;
  if (!plan) return "null";
  return json::serialize(json::object{{"result", plan->result}, {"delayMs", plan->delayMs}});
}

errors::error Device::SetCapturePlan(std::string_view text) {
  boost::system::error_code ec;
  // Empty text counts as null and therefore clears the plan.
  auto value = json::parse(text.empty() ? "null" : text, ec);
  if (ec || !(value.is_null() || value.is_object())) return errors::New("a capture plan is a JSON object or null");
  // Filled locally and swapped in at the end, so a rejected text leaves the earlier plan in force.
  std::optional<PlannedCapture> plan;
  if (value.is_object()) {
    const auto& o = value.as_object();
    plan.emplace();
    if (auto r = o.if_contains("result"); r && !r->is_null()) {
      if (!r->is_object()) return errors::New("\"result\" holds the fields of the capture result");
      plan->result = r->as_object();
    }
    // Unlike "result", an explicit null is refused here; leaving the key out keeps the default
    // delay.
    if (auto ms = o.if_contains("delayMs")) {
      if (!ms->is_int64() || ms->as_int64() < 0 || ms->as_int64() > kMaxDelayMs) {
        return errors::New("\"delayMs\" is a number of milliseconds from 0 to 600000");
      }
      plan->delayMs = static_cast<int>(ms->as_int64());
    }
  }
  std::lock_guard lock(impl_->mu);
  impl_->capturePlan = std::move(plan);
  return nullptr;
}

void Device::OnCapture(CallPoster post) {
  std::lock_guard lock(impl_->mu);
  impl_->postCall = std::move(post);
}

// A status of 0 stands for a call that got no reply; Control then passes the error text as the
// body.
void Device::CaptureAnswered(const std::string& url, int status, const std::string& body) {
  std::lock_guard lock(impl_->mu);
  impl_->captureReplies.push_back(json::object{{"url", url}, {"status", status}, {"body", body}});
}

}  // namespace kova::tools::terminalsim
