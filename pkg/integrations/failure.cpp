/*
 * Sorts errors into definite refusals and failures worth another try. Refusal wraps an error in a
 * private marker type, and Refused searches for that marker through coded errors and lists.
 */
#include "pkg/integrations/failure.h"

#include <algorithm>
#include <utility>

namespace kova::integrations {
namespace {

class refusal final : public errors::Value {
 public:
  explicit refusal(errors::error inner) : inner_(std::move(inner)) {}
  std::string Text() const override { return errors::Text(inner_); }

 private:
  errors::error inner_;
};

}  // namespace

bool Refused(const errors::error& err) {
  if (!err) return false;
  if (std::dynamic_pointer_cast<refusal>(err)) return true;
  // The terminal's own result code for a card it holds for another user.
  if (errors::IsCause(err, {errors::cause::CardIDExists})) return true;
  // Looks beneath the code, since a marked refusal may have been wrapped on its way up.
  if (auto coded = errors::AsError(err)) return Refused(coded->underlying());
  if (auto list = std::dynamic_pointer_cast<errors::Errors>(err)) {
    const auto& members = list->members();
    // The empty test is needed because all_of is true for an empty list.
    return !members.empty() && std::all_of(members.begin(), members.end(), [](const auto& m) { return Refused(m); });
  }
  return false;
}

bool Transient(const errors::error& err) { return err && !Refused(err); }

// Expects a real error: even a null one would come back as a non-null refusal.
errors::error Refusal(errors::error err) { return std::make_shared<refusal>(std::move(err)); }

bool RefusingStatus(int status) {
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

}  // namespace kova::integrations
