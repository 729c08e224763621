#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace kova::errors {
namespace {

TEST(Errors, CauseTextAndLogLine) {
  auto e = Cause(cause::DeviceNotFound);
  EXPECT_EQ(e->Description(""), "No such device");
  EXPECT_EQ(e->Description("en"), "No such device");
  EXPECT_EQ(e->Text().rfind("[DESCRIPTION]: No such device [ERROR]: No such device, [TRACE]: func: ", 0), 0u);
}

TEST(Errors, WrapKeepsTheSameValue) {
  auto first = Cause(cause::DeviceNotFound);
  error as_error = first;
  WithCause(Wrap(as_error), cause::DeviceNotRespond);
  EXPECT_EQ(first->code(), cause::DeviceNotRespond);
  auto fresh = WithCause(Wrap(nullptr), cause::UserNotFound);
  EXPECT_EQ(fresh->code(), cause::UserNotFound);
  EXPECT_EQ(Text(fresh->underlying()), "Internal error");
}

TEST(Errors, AppendIsFlat) {
  auto list = Append(nullptr, New("boom"));
  ASSERT_EQ(list->members().size(), 1u);
  EXPECT_EQ(CodeOf(list->members()[0]), cause::InternalError);
  auto other = Append(Cause(cause::DeviceNotFound), Cause(cause::UserNotFound));
  Append(list, other);
  EXPECT_EQ(list->members().size(), 3u);
  EXPECT_EQ(ErrorOrNil(std::make_shared<Errors>()), nullptr);
}

}  // namespace
}  // namespace kova::errors
