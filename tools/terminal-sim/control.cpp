// Routes of the control API.
#include "tools/terminal-sim/control.h"

#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace {

// Maps requests under /terminals onto the simulated devices and sends the callbacks that tests
// trigger. Handle splits the path with Segments, which drops empty parts so that "/terminals//0/"
// reads as "terminals" and "0", then finds the device and passes the body on to it; errors in such
// a body come back as 400. Planned capture results take another way: the constructor gives each
// device a function that queues the call on the shared Poster and reports the outcome to the
// device later.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// For text the device has already serialized as JSON; encoding it again would turn it into a
// quoted string.
Response Raw(std::string body) { return Response{200, std::move(body)}; }

Response Done(const errors::error& err) {
  return err ? Fail(400, errors::Text(err)) : JSONAnswer(json::object{{"ok", true}});
}

}  // namespace

// The poster is built from the member sender_, since the parameter has been moved from by then.
// This relies on sender_ being declared before poster_ in the class.
Control::Control(std::vector<DevicePtr> devices, SenderPtr sender, std::string server, logger::LoggerPtr logger)
    : devices_(std::move(devices)),
      sender_(std::move(sender)),
      server_(std::move(server)),
      logger_(std::move(logger)),
      poster_(std::make_shared<Poster>(sender_)) {
  for (const auto& device : devices_) {
    // The device stores this function, so a shared pointer to the device inside it would form a
    // cycle and keep the device alive for good. With weak pointers, a call or reply that comes
    // after its target is gone is dropped.
    device->OnCapture([poster = std::weak_ptr(poster_), device = std::weak_ptr(device), logger = logger_](
                          Outbound call, std::chrono::milliseconds delay) {
      auto p = poster.lock();
      if (!p) return;
      // Copied before the call is moved away, because the reply handler still needs it.
      std::string url = call.url;
      p->Post(std::move(call), delay, [device, logger, url](const errors::Result<Reply>& reply) {
        auto d = device.lock();
        if (!d) return;
        if (!reply) {
          logger->Warnf("[{}] capture result {}: {}", d->identity().serialNumber, url, errors::Text(reply.err()));
          return d->CaptureAnswered(url, 0, errors::Text(reply.err()));
        }
        d->CaptureAnswered(url, reply->status, reply->body);
      });
    });
  }
}

std::string Control::Listing(std::size_t index) const {
  auto id = devices_.at(index)->identity();
  return json::serialize(json::object{{"id", index},
                                      {"serialNumber", id.serialNumber},
                                      {"address", id.host + ":" + std::to_string(id.port)},
                                      {"control", address_}});
}

// The index is compared as text, so "0" finds the first terminal but "00" does not, unless it is a
// serial number. Devices are tried in order and the first match by either name wins.
DevicePtr Control::Find(const std::string& ref) const {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (std::to_string(i) == ref || devices_[i]->identity().serialNumber == ref) return devices_[i];
  }
  return nullptr;
}

// Answers 409 when the device cannot build the callback and 502 when sending brings no reply. Any
// reply, even an error status from the server, counts as success here and is passed on in "status"
// and "body".
Response Control::Trigger(Device& device, const std::string& name, const std::string& body) {
  auto call = device.Callback(name, body, server_);
  if (!call) return Fail(409, errors::Text(call.err()));
  auto reply = sender_->Send(*call);
  if (!reply) {
    logger_->Warnf("[{}] {} {}: {}", device.identity().serialNumber, name, call->url, errors::Text(reply.err()));
    return JSONAnswer(
        json::object{{"url", call->url}, {"status", 0}, {"body", ""}, {"error", errors::Text(reply.err())}}, 502);
  }
  // Reached only with a reply in hand, so a failed send leaves the device's state as Callback left
  // it.
  device.Answered(name, reply->status, reply->body);
  return JSONAnswer(json::object{{"url", call->url}, {"status", reply->status}, {"body", reply->body}});
}

Response Control::Handle(const Request& request) {
  auto path = request.target.substr(0, request.target.find('?'));
  auto seg = Segments(path);
  const auto& m = request.method;
  if (seg.empty() || seg[0] != "terminals") return Fail(404, "not found");
  if (seg.size() == 1) {
    if (m != "GET") return Fail(405, "method not allowed");
    json::array list;
    // Listing returns text, so it is parsed back to put objects rather than strings into the list.
    for (std::size_t i = 0; i < devices_.size(); ++i) list.push_back(json::parse(Listing(i)));
    return JSONAnswer(list);
  }
  auto device = Find(seg[1]);
  if (!device) return Fail(404, "no terminal " + seg[1]);
  // The exact segment counts below send longer paths to the final 404, and so does an unsupported
  // method on a terminal's route.
  std::string what = seg.size() > 2 ? seg[2] : "";
  if (seg.size() == 2 && m == "GET") return Raw(device->State());
  if (what == "requests" && seg.size() == 3) {
    if (m == "GET") return Raw(device->Requests());
    if (m == "DELETE") {
      device->ResetRequests();
      return Done(nullptr);
    }
  }
  if (what == "faults" && seg.size() == 3) {
    if (m == "GET") return Raw(device->Faults());
    if (m == "PUT" || m == "DELETE") {
      // DELETE is a replacement by the empty set. Both methods answer with the faults that were in
      // force before, which a test can PUT back afterwards.
      auto replaced = device->ReplaceFaults(m == "PUT" ? request.body : "{}");
      return replaced ? Raw(*replaced) : Fail(400, errors::Text(replaced.err()));
    }
  }
  if (what == "capture" && seg.size() == 3) {
    if (m == "GET") return Raw(device->CapturePlan());
    if (m == "PUT") return Done(device->SetCapturePlan(request.body));
    if (m == "DELETE") return Done(device->SetCapturePlan("null"));
  }
  if (what == "pairing" && seg.size() == 3 && m == "PUT") return Done(device->Pair(request.body));
  if (what == "transactions" && seg.size() == 3 && m == "POST") return Done(device->AddTransactions(request.body));
  if (what == "config" && seg.size() == 3 && m == "PUT") return Done(device->SetConfig(request.body));
  if (what == "callbacks" && seg.size() == 4 && m == "POST") return Trigger(*device, seg[3], request.body);
  return Fail(404, "not found");
}

}  // namespace kova::tools::terminalsim
