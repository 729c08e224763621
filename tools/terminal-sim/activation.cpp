// The pairing calls: authentication, the two phases of the key exchange and the final activation.
#include "security/codec.h"
#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace {

// An empty string counts as missing, so callers get either an error or a non-empty value. It is
// copied out because the parsed body ends with this function.
errors::Result<std::string> DataField(const Request& request, std::string_view key) {
  auto body = ParseObject(request.body);
  if (!body) return body.err();
  auto v = body->if_contains(key);
  if (!v || !v->is_string() || v->as_string().empty()) return errors::New("\"" + std::string(key) + "\" is missing");
  return std::string(v->as_string());
}

// Gives the first part of that name, or null. The pointer refers into `parts`, which must outlive
// it.
const Part* FindPart(const std::vector<Part>& parts, std::string_view name) {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// The exchange must run in order: phase one stores phaseRandom, phase two checks against it and
// sets phaseTwoDone, and the final upload requires that flag. Authentication changes none of this
// state. A path that matches none of the three names is treated as the final upload.
Response Device::Impl::Activation(const Request& request, std::string_view path) {
  if (path == "/auth-device") {
    auto challenge = DataField(request, "data");
    if (!challenge) return Fail(400, errors::Text(challenge.err()));
    auto proof = crypto.Prove(*challenge);
    if (!proof) return Fail(400, errors::Text(proof.err()));
    return JSONAnswer(json::object{{"data", *proof}});
  }
  if (path == "/activate-phase-one") {
    auto challenge = DataField(request, "data");
    if (!challenge) return Fail(400, errors::Text(challenge.err()));
    auto answer = crypto.PhaseOne(*challenge);
    if (!answer) return Fail(400, errors::Text(answer.err()));
    phaseRandom = answer->random;
    // A new random value makes an earlier phase two worthless, so it has to be repeated.
    phaseTwoDone = false;
    return JSONAnswer(json::object{{"data1", answer->proof}, {"data2", answer->random}});
  }
  if (path == "/activate-phase-two") {
    auto hmac = DataField(request, "data");
    if (!hmac) return Fail(400, errors::Text(hmac.err()));
    if (phaseRandom.empty()) return Fail(409, "phase one has not been made");
    // A failed check keeps phaseRandom, so phase two can be tried again without a new phase one.
    if (auto err = crypto.CheckPhaseTwo(phaseRandom, *hmac)) return Fail(401, errors::Text(err));
    phaseTwoDone = true;
    return JSONAnswer(json::object{{"result", 0}});
  }
  if (!phaseTwoDone) return Fail(409, "phase two has not been made");
  auto type = request.headers.find("content-type");
  auto parts = ParseMultipart(type == request.headers.end() ? "" : type->second, request.body);
  if (!parts) return Fail(400, errors::Text(parts.err()));
  auto file = FindPart(*parts, "file");
  auto data1 = FindPart(*parts, "data1");
  auto data2 = FindPart(*parts, "data2");
  if (!file || !data1 || !data2) return Fail(400, "the parts \"file\", \"data1\" and \"data2\" are required");
  auto siteKey = security::Base64Decode(data1->content);
  auto apiKeyBytes = security::Base64Decode(data2->content);
  if (!siteKey || !apiKeyBytes) return Fail(400, "\"data1\" and \"data2\" are not Base64");
  // State changes only after this succeeds; a refused upload leaves phaseTwoDone set and can be
  // sent again.
  auto opened = crypto.Activate(security::ToBytes(file->content), *siteKey, *apiKeyBytes);
  if (!opened) return Fail(401, errors::Text(opened.err()));
  activated = true;
  apiKey = opened->apiKey;
  caPEM = security::ToString(opened->caCert);
  // The exchange is used up: another activation has to begin with phase one.
  phaseRandom.clear();
  phaseTwoDone = false;
  return JSONAnswer(json::object{{"port", std::to_string(identity.port)}});
}

}  // namespace kova::tools::terminalsim
