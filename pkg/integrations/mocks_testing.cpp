// The double's constructor and destructor and its NiceMock and StrictMock forms, and with them its
// mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegrator::MockIntegrator() = default;
MockIntegrator::~MockIntegrator() = default;

}  // namespace kova::integrations

template class ::testing::NiceMock<kova::integrations::MockIntegrator>;
template class ::testing::StrictMock<kova::integrations::MockIntegrator>;
